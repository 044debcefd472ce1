#include "downloadtransfer.h"

#include "downloadworker.h"
#include "threadhandover.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <unistd.h>

DownloadTransfer::DownloadTransfer(QNetworkAccessManager* nam, const QUrl& url,
                                   const QString& localPath, int fd,
                                   const DownloadAttempt& attempt, DownloadWorker* worker)
    : m_nam(nam)
    , m_worker(worker)
    , m_url(url)
    , m_attempt(attempt)
    , m_path(localPath)
    , m_file(new QFile(localPath, this))
{
    if (!m_file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        ::close(fd); // the first write fails the attempt
}

DownloadTransfer::~DownloadTransfer()
{
    takeOver(this);
    dropReply();
}

void DownloadTransfer::begin()
{
    takeOver(this);
    if (m_worker)
        m_worker->deleteRetired(); // the transfers before this one on the thread
    if (m_ended)
        return; // stopped before it began
    m_hashing = sha512_init(&m_sha) == CRYPT_OK;
    QNetworkRequest request(m_url);
    // Redirects are never followed, whatever the manager's policy.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_nam->get(request);
    if (!m_reply) {
        m_created = false; // stays, empty, as on the UI thread
        end(NoReply, QString());
        return;
    }
    if (!m_reply->isRunning()) {
        end(Retry, m_reply->errorString());
        return;
    }
    connect(m_reply, &QNetworkReply::downloadProgress, this, &DownloadTransfer::onDownloadProgress);
    connect(m_reply, &QNetworkReply::readyRead, this, &DownloadTransfer::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &DownloadTransfer::onFinished);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &DownloadTransfer::onMetaDataChanged);
}

void DownloadTransfer::stop()
{
    takeOver(this);
    if (!m_ended) {
        m_ended = true;
        dropReply();
        m_file->close();
    }
    if (m_removeOnStop && m_created) {
        m_created = false;
        QFile::remove(m_path);
    }
    handOver(this);
}

void DownloadTransfer::onMetaDataChanged()
{
    if (m_reply)
        endUnlessGoing(m_attempt.checkHead(m_reply));
}

void DownloadTransfer::onReadyRead()
{
    if (m_reply)
        endUnlessGoing(m_attempt.copyBody(m_reply, m_file, &m_bytes, onPass(), onPiece()));
}

void DownloadTransfer::onFinished()
{
    if (!m_reply
        || !endUnlessGoing(
            m_attempt.finish(m_reply, m_file, &m_bytes, onPass(), onPiece())))
        return;
    m_reply->close();
    unsigned char raw[64];
    if (m_hashing && sha512_done(&m_sha, raw) == CRYPT_OK)
        m_digest = QString::fromLatin1(
            QByteArray::fromRawData(reinterpret_cast<const char*>(raw), sizeof(raw)).toHex());
    end(Done, QString());
}

bool DownloadTransfer::endUnlessGoing(const DownloadAttempt::Verdict& verdict)
{
    if (verdict.going())
        return true;
    end(verdict.kind == DownloadAttempt::Fail ? Fail : Retry, verdict.reason);
    return false;
}

std::function<void()> DownloadTransfer::onPass()
{
    return [this] { signOfLife(); };
}

std::function<bool(const char*, qint64)> DownloadTransfer::onPiece()
{
    return [this](const char* piece, qint64 size) { return noteWritten(piece, size); };
}

void DownloadTransfer::onDownloadProgress(qint64 /*received*/, qint64 total)
{
    if (total >= 1)
        m_announced.store(total);
}

void DownloadTransfer::signOfLife()
{
    // The reply's other notifications of this read (its end, as a rule, for
    // a small file) are queued already: progress is told after them, so a
    // transfer that ends there wakes the task once, with its end.
    if (!m_progressSent.exchange(true))
        QMetaObject::invokeMethod(this, "sendProgress", Qt::QueuedConnection);
}

void DownloadTransfer::sendProgress()
{
    if (m_ended)
        return; // ended tells the counts
    handOver(this);
    emit progressed();
}

bool DownloadTransfer::noteWritten(const char* piece, qint64 size)
{
    m_hashing = m_hashing
                && sha512_process(&m_sha, reinterpret_cast<const unsigned char*>(piece),
                                  static_cast<unsigned long>(size))
                       == CRYPT_OK;
    // Stored before the sign of life is sent: the task that takes the signal
    // reads this count or a later one.
    m_written.store(m_bytes);
    signOfLife();
    return true;
}

void DownloadTransfer::end(End how, const QString& reason)
{
    m_ended = true;
    dropReply();
    m_file->close();
    if (how != Done && m_created) {
        m_created = false;
        QFile::remove(m_path);
    }
    // A whole file stays the transfer's until the task has taken it: a stop
    // before that removes it too.
    m_written.store(m_bytes);
    m_end = how;
    m_reason = reason;
    handOver(this);
    emit ended();
}

void DownloadTransfer::dropReply()
{
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    // A reply that has not finished gives up its connection (deleting it does
    // that too); a finished one leaves it open for the next request.
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}
