#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// Fetches one URL on a thread of its own and hands over the reply body.
// Create it without a parent on the GUI thread and call start(); it deletes
// itself once its thread has finished.
class HTTPDownloader : public QThread
{
    Q_OBJECT

public:
    // Bodies above this size are refused (the request is aborted).
    static constexpr qint64 kMaxBodySize = 64 * 1024;
    // The whole transfer must end within this time, or it is aborted.
    static constexpr int kDefaultTimeoutMs = 30000;

    explicit HTTPDownloader(const QNetworkRequest& request, int timeoutMs = kDefaultTimeoutMs);
    ~HTTPDownloader() override;

    // Number of downloaders that exist right now.
    static int liveCount();
    // For the end of the program, on the thread that created the
    // downloaders: stops every transfer still running, waits for each
    // downloader's thread to end and deletes the downloader. A downloader
    // deletes itself through the event loop, which no longer runs then, so
    // without this one still on its way would outlive the program's objects.
    static void finishAll();

signals:
    // The reply body exactly as sent (a content encoding is not undone);
    // empty after any error (transport, HTTP status, size cap, time-out).
    void download_available(QByteArray body);

public slots:
    // Runs on the downloader's thread, where the reply lives.
    virtual void on_downloadFinished(QNetworkReply* reply);

protected:
    void run() override;

private:
    QNetworkRequest m_request;
    int m_timeoutMs;
};
