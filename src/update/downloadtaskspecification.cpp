#include "downloadtaskspecification.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "configuration.h"
#include "consistencycheck.h"

namespace {

constexpr qint64 kChunkSize = 4096;

} // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* nam,
                                                     const QString& fileName, int versionNumber,
                                                     const QString& localPath, qint64 expectedSize,
                                                     QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
    , p_Nam(nam)
    , p_Reply(nullptr)
    , m_StallCount(0)
    , m_FileName(fileName)
    , m_VersionNumber(versionNumber)
    , m_File(localPath)
    , m_RetryCount(0)
    , m_LastReported(0)
    , m_Total(expectedSize)
    , m_ExpectedSize(expectedSize)
    , m_Written(0)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    dropReply();
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_FileName;
    emit message(tr("Downloading %1").arg(m_FileName));
    m_state = TASK_RUNNING;
    startDownload();
}

void DownloadTaskSpecification::reset()
{
    resetTransfer();
    m_RetryCount = 0;
    TaskSpecification::reset();
}

void DownloadTaskSpecification::getDownloadProgress(quint64* received, quint64* total,
                                                    quint64* delta, bool* active)
{
    *received = static_cast<quint64>(m_Written);
    *total = m_Total < 0 ? 0 : static_cast<quint64>(m_Total);
    *delta = static_cast<quint64>(m_Written - m_LastReported);
    m_LastReported = m_Written;

    if (m_state != TASK_RUNNING || !p_Reply)
        return;
    if (m_StallCount++ >= kStallPolls - 1) {
        retryOrFail(tr("file %1 timed out").arg(m_FileName));
        return;
    }
    *active = true;
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_state != TASK_RUNNING)
        return;
    resetTransfer();
    setCanceled();
}

void DownloadTaskSpecification::abort(TaskSpecification* /*cause*/)
{
    if (p_Reply) {
        emit message(tr("Abort downloading %1").arg(m_FileName));
        resetTransfer();
    }
    setFailed();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_FileName << m_File.fileName() << m_File.isOpen()
             << m_File.exists();
    QM7_CHECK(m_File.exists());
    emit message(tr("Downloading %1 finished").arg(m_FileName));
    setFinished();
}

void DownloadTaskSpecification::onDownloadProgress(qint64 /*received*/, qint64 total)
{
    if (total >= 1 && m_Total == -1)
        m_Total = total;
}

void DownloadTaskSpecification::onReadyRead()
{
    readAvailableData();
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!p_Reply)
        return;
    if (p_Reply->error() != QNetworkReply::NoError) {
        if (p_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            p_Reply->close();
        retryOrFail(p_Reply->errorString());
        return;
    }
    if (!readAvailableData())
        return;
    // A connection that breaks off can end the reply without an error; a
    // body shorter than the server announced is a failed attempt all the same.
    const qint64 announced = announcedLength();
    if (announced >= 0 && m_Written < announced) {
        retryOrFail(tr("Download of %1 ended after %2 of %3 bytes")
                        .arg(m_FileName, QString::number(m_Written), QString::number(announced)));
        return;
    }
    if (!m_File.flush()) {
        retryOrFail(m_File.errorString());
        return;
    }
    p_Reply->close();
    dropReply();
    m_File.close();
    downloadFinished();
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!p_Reply)
        return;
    const QVariant status = p_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200) {
        retryOrFail(tr("%1 returned %2").arg(m_FileName, QString::number(status.toInt())));
        return;
    }
    // A body announced larger than allowed is refused before it arrives.
    const qint64 announced = announcedLength();
    if (announced >= 0 && announced > sizeLimit())
        fail(tooLarge(announced));
}

void DownloadTaskSpecification::startDownload()
{
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit error(tr("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }
    const QUrl url(Configuration::getUpdateBaseUrl() + QString::number(m_VersionNumber) + "/"
                       + m_FileName,
                   QUrl::TolerantMode);
    qDebug() << "Requesting download of" << url;
    QNetworkRequest request(url);
    // Redirects are never followed, whatever the manager's policy: the reply
    // to a redirect ends the attempt in onMetaDataChanged.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    p_Reply = p_Nam->get(request);
    if (!p_Reply) {
        emit error(tr("Download failed to initialize"));
        setFailed();
        return;
    }
    if (!p_Reply->isRunning()) {
        retryOrFail(p_Reply->errorString());
        return;
    }
    connect(p_Reply, &QNetworkReply::downloadProgress, this,
            &DownloadTaskSpecification::onDownloadProgress);
    connect(p_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(p_Reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(p_Reply, &QNetworkReply::metaDataChanged, this,
            &DownloadTaskSpecification::onMetaDataChanged);
}

bool DownloadTaskSpecification::readAvailableData()
{
    char buffer[kChunkSize];
    while (p_Reply) {
        m_StallCount = 0;
        const qint64 available = p_Reply->bytesAvailable();
        if (available <= 0)
            return true;
        const qint64 n = p_Reply->read(buffer, qMin(available, kChunkSize));
        if (n == 0)
            return true;
        if (n < 0) {
            retryOrFail(p_Reply->errorString());
            return false;
        }
        if (n > sizeLimit() - m_Written) {
            fail(tooLarge(m_Written + n));
            return false;
        }
        const qint64 written = m_File.write(buffer, n);
        if (written < 0) {
            retryOrFail(m_File.errorString());
            return false;
        }
        if (written < n) {
            retryOrFail(tr("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                            .arg(m_File.fileName(), QString::number(n), QString::number(written)));
            return false;
        }
        m_Written += n;
        if (m_Total > 0)
            setProgress(qMin(1.0, qreal(m_Written) / qreal(m_Total)));
    }
    return true;
}

bool DownloadTaskSpecification::retryOrFail(const QString& reason)
{
    resetTransfer();
    emit message(reason);
    if (m_RetryCount++ < kMaxAttempts - 1) {
        startDownload();
        return true;
    }
    emit message(tr("Unable to download %1").arg(m_FileName));
    m_File.remove();
    setFailed();
    return false;
}

void DownloadTaskSpecification::fail(const QString& reason)
{
    resetTransfer();
    emit message(reason);
    emit message(tr("Unable to download %1").arg(m_FileName));
    m_File.remove();
    setFailed();
}

void DownloadTaskSpecification::resetTransfer()
{
    dropReply();
    m_StallCount = 0;
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    m_LastReported = 0;
    m_Total = m_ExpectedSize;
    m_Written = 0;
    setProgress(0);
}

void DownloadTaskSpecification::dropReply()
{
    if (!p_Reply)
        return;
    QNetworkReply* reply = p_Reply;
    p_Reply = nullptr;
    // Disconnected first, so that a late notification of the abandoned request
    // never reaches the task; deleting the reply drops its connection.
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
}

qint64 DownloadTaskSpecification::announcedLength() const
{
    bool known = false;
    const qint64 length = p_Reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    return known ? length : -1;
}

QString DownloadTaskSpecification::tooLarge(qint64 size) const
{
    return tr("%1 is larger than expected: %2 bytes or more, at most %3 allowed")
        .arg(m_FileName, QString::number(size), QString::number(sizeLimit()));
}

qint64 DownloadTaskSpecification::sizeLimit() const
{
    return m_ExpectedSize > 0 ? m_ExpectedSize : kUnknownSizeLimit;
}
