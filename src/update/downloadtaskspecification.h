#pragma once

#include <QFile>
#include <QString>
#include <QUrl>

#include <memory>

#include "taskspecification.h"

class DownloadTransfer;
class DownloadWorker;
class DownloadWorkers;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file of a version from the update file server with one HTTP GET
// and streams it into a local file. A failed or stalled attempt starts again
// from the first byte, five attempts in all. The engine's once-a-second poll
// (getDownloadProgress) reads the byte counts and drives the stall watchdog.
// Redirects are not followed: any status other than 200 is a failed attempt.
//
// Given download threads (useWorkers), each attempt runs there as a
// DownloadTransfer, and the task hears of it through queued signals; the
// attempts, messages, limits, watchdog and end states stay the same. A
// cancel, reset, abort or the task's destruction stops the transfer with a
// blocking call: when it returns, the thread is done with the file.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    DownloadTaskSpecification(QNetworkAccessManager* nam, const QString& fileName, int versionNumber,
                              const QString& localPath, qint64 expectedSize, QObject* parent,
                              qreal weight);
    ~DownloadTaskSpecification() override;

    // Runs the attempts on these threads from now on; the manager given to the
    // constructor then serves only as the pattern of the threads' managers.
    void useWorkers(std::shared_ptr<DownloadWorkers> workers);
    // The SHA-512 digest (hexadecimal) of the file as a download thread wrote
    // it, once the task has finished; empty when it was not taken.
    const QString& writtenDigest() const { return m_WrittenDigest; }

    // Most bytes accepted for a file whose size is not known beforehand (the
    // product ini and its signature file).
    static constexpr qint64 kUnknownSizeLimit = 64LL * 1024 * 1024;
    // Polls without a reading pass after which a transfer counts as stalled.
    static constexpr int kStallPolls = 16;
    static constexpr int kMaxAttempts = 5;

    QNetworkAccessManager* p_Nam;
    QNetworkReply* p_Reply;
    int m_StallCount;
    QString m_FileName;
    int m_VersionNumber;
    QFile m_File;
    int m_RetryCount;
    qint64 m_LastReported;
    qint64 m_Total;
    qint64 m_ExpectedSize;
    qint64 m_Written;

public slots:
    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active) override;
    void cancel() override;
    void abort(TaskSpecification* cause) override;
    virtual void downloadFinished();

    void onDownloadProgress(qint64 received, qint64 total);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private:
    void startDownload();
    QUrl requestUrl() const;
    // Whether an attempt is in flight, on this thread or on a download thread.
    bool inFlight() const { return p_Reply || p_Transfer; }
    // fd: the local file, created for this attempt.
    void startOnWorker(int fd);
    void onTransferProgress(quint64 attempt);
    void onTransferEnded(quint64 attempt);
    // The transfer's counts as it last stored them.
    void takeWritten();
    // Stops the transfer on its thread (unless it has ended) and lets it go;
    // the file it was writing is removed when removeFile is set.
    void dropTransfer(bool removeFile = true);
    bool readAvailableData();
    // Progress after a piece read on this thread; false when a receiver of it
    // ended the attempt.
    bool afterPiece();
    bool retryOrFail(const QString& reason);
    void resetTransfer();
    void dropReply();
    void fail(const QString& reason);
    // At most this many bytes are accepted: the expected size, or
    // kUnknownSizeLimit when it is not known.
    qint64 sizeLimit() const;

    std::shared_ptr<DownloadWorkers> m_Workers;
    DownloadWorker* p_Worker = nullptr;
    DownloadTransfer* p_Transfer = nullptr;
    quint64 m_Attempt = 0; // numbers the transfers, so that a late signal of an old one is known
    bool m_TransferEnded = false;
    QString m_WrittenDigest;
};
