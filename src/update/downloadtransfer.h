#pragma once

#include <QFile>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>

#include "crypt.h"
#include "downloadattempt.h"

class DownloadWorker;
class QNetworkAccessManager;
class QNetworkReply;

// One attempt of a file download on a download thread (DownloadWorker): it
// sends the GET through that thread's network manager and streams the body
// into the local file, which the task has created (so that a file that cannot
// be created fails the task at once, as on the UI thread), judged as
// DownloadAttempt says.
//
// The download task on the UI thread makes it, moves it to the thread and
// starts it with a queued begin(); it hears back through queued signals:
// progressed (one at a time: the next one is sent only after the task has
// taken the last with takeProgress; and only once the thread has handled the
// reply's notifications queued with the reading pass, so that a transfer that
// ends with them sends its end alone) and, once, ended. Before ended the
// transfer has closed the file and no longer touches it; after a failed
// attempt it has removed it. stop(), which the task calls blocking, drops
// the request and closes the file (and removes it, when asked): when it
// returns, the transfer is done with the file whatever it was doing.
class DownloadTransfer : public QObject
{
    Q_OBJECT
public:
    enum End {
        Done,         // the file is whole and closed
        Retry,        // a failed attempt; a new one may follow
        Fail,         // the file is refused
        NoReply       // the manager gave no reply; the empty file stays
    };

    // fd: the local file at localPath, just created and open for writing; the
    // transfer owns it from here. worker: the thread it is moved to, whose
    // retired transfers begin() deletes (none: nothing is deleted there).
    DownloadTransfer(QNetworkAccessManager* nam, const QUrl& url, const QString& localPath, int fd,
                     const DownloadAttempt& attempt, DownloadWorker* worker = nullptr);

    // The SHA-512 digest (hexadecimal) of the bytes written, taken while they
    // were written; set once the transfer has ended Done, empty otherwise (and
    // when the digest could not be taken).
    const QString& digest() const { return m_digest; }
    ~DownloadTransfer() override;

    // Read by the task on the UI thread at any time.
    qint64 written() const { return m_written.load(); }
    // The total the reply announced (its progress total), -1 while unknown.
    qint64 announcedTotal() const { return m_announced.load(); }
    // The task has taken the last progressed signal: the next reading pass
    // sends another one.
    void takeProgress() { m_progressSent.store(false); }
    // How the transfer ended and why; set before ended is sent.
    End end() const { return m_end; }
    const QString& reason() const { return m_reason; }
    // Whether stop also removes the file; set before the call.
    void setRemoveOnStop(bool remove) { m_removeOnStop = remove; }

public slots:
    // Called through the meta-object system by name, queued and blocking:
    // none of the call's data then crosses the threads but the transfer.
    void begin();
    void stop();
    // Queued by the transfer to itself after a sign of life: sends progressed
    // unless the transfer has ended meanwhile.
    void sendProgress();

signals:
    void progressed();
    void ended();

private:
    void onMetaDataChanged();
    void onReadyRead();
    void onFinished();
    void onDownloadProgress(qint64 received, qint64 total);
    // Ends the attempt unless the verdict is Going; true when it is.
    bool endUnlessGoing(const DownloadAttempt::Verdict& verdict);
    std::function<void()> onPass();
    std::function<bool(const char*, qint64)> onPiece();
    void signOfLife();
    bool noteWritten(const char* piece, qint64 size);
    // Ends the attempt: the file closed, after a failure removed.
    void end(End how, const QString& reason);
    void dropReply();

    QNetworkAccessManager* m_nam;
    DownloadWorker* const m_worker;
    const QUrl m_url;
    const DownloadAttempt m_attempt;
    QNetworkReply* m_reply = nullptr;
    const QString m_path;
    QFile* m_file; // a child: it moves to the thread with the transfer
    bool m_created = true; // the file is ours to remove
    bool m_ended = false;
    bool m_removeOnStop = true;
    End m_end = Done;
    QString m_reason;
    qint64 m_bytes = 0; // written, as the thread counts it
    std::atomic<qint64> m_written{0};
    std::atomic<qint64> m_announced{-1};
    std::atomic<bool> m_progressSent{false};
    hash_state m_sha;
    bool m_hashing = false; // m_sha holds the digest of every byte written so far
    QString m_digest;
};
