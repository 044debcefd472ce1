#pragma once

#include <QFile>
#include <QString>

#include "taskspecification.h"

class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file of a version from the update file server with one HTTP GET
// and streams it into a local file. A failed or stalled attempt starts again
// from the first byte, five attempts in all. The engine's once-a-second poll
// (getDownloadProgress) reads the byte counts and drives the stall watchdog.
// Redirects are not followed: any status other than 200 is a failed attempt.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    DownloadTaskSpecification(QNetworkAccessManager* nam, const QString& fileName, int versionNumber,
                              const QString& localPath, qint64 expectedSize, QObject* parent,
                              qreal weight);
    ~DownloadTaskSpecification() override;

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
    bool readAvailableData();
    bool retryOrFail(const QString& reason);
    void resetTransfer();
    void dropReply();
    void fail(const QString& reason);
    // At most this many bytes are accepted: the expected size, or
    // kUnknownSizeLimit when it is not known.
    qint64 sizeLimit() const;
    QString tooLarge(qint64 size) const;
    // The reply's Content-Length, -1 when it has none.
    qint64 announcedLength() const;
};
