#include "httpdownloader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>

#include <mutex>

namespace {
// Every downloader that exists; guarded by s_liveMutex.
std::mutex s_liveMutex;
QSet<HTTPDownloader*> s_live;
}

HTTPDownloader::HTTPDownloader(const QNetworkRequest& request, int timeoutMs)
    : QThread(nullptr)
    , m_request(request)
    , m_timeoutMs(timeoutMs)
{
    {
        const std::lock_guard<std::mutex> lock(s_liveMutex);
        s_live.insert(this);
    }
    // The object lives on the creating thread; deleting it is safe only once
    // its own thread has ended.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

HTTPDownloader::~HTTPDownloader()
{
    const std::lock_guard<std::mutex> lock(s_liveMutex);
    s_live.remove(this);
}

int HTTPDownloader::liveCount()
{
    const std::lock_guard<std::mutex> lock(s_liveMutex);
    return s_live.size();
}

void HTTPDownloader::finishAll()
{
    QList<HTTPDownloader*> downloaders;
    {
        const std::lock_guard<std::mutex> lock(s_liveMutex);
        downloaders = s_live.values();
    }
    for (HTTPDownloader* downloader : downloaders) {
        // Ending the thread's event loop drops its transfer (the network
        // manager and its reply go with it).
        downloader->quit();
        downloader->wait();
        delete downloader;
    }
}

void HTTPDownloader::run()
{
    auto* manager = new QNetworkAccessManager;
    // Direct: the reply is read on this thread, which owns it.
    connect(manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
            Qt::DirectConnection);

    // The size cap counts the bytes as they arrive. Left to itself the network
    // layer asks for compressed replies and inflates them before anyone sees
    // a byte, so a small compressed body could grow a thousandfold in memory
    // before the cap noticed; asking for the body as it is prevents that.
    QNetworkRequest request = m_request;
    if (!request.hasRawHeader("Accept-Encoding"))
        request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply* reply = manager->get(request);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > kMaxBodySize || total > kMaxBodySize)
            reply->abort();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    deadline.start(m_timeoutMs);

    exec();

    delete manager;
}

void HTTPDownloader::on_downloadFinished(QNetworkReply* reply)
{
    QByteArray body;
    if (reply->error() == QNetworkReply::NoError && reply->bytesAvailable() <= kMaxBodySize)
        body = reply->readAll();
    emit download_available(body);
    reply->deleteLater();
    quit();
}
