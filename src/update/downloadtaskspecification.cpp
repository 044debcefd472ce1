/*
 * Fetches one update file to a local path, either through a network reply read on the task's own
 * thread or, once workers are set, through a transfer object on a worker thread. startDownload
 * begins an attempt on one of these ways; signals then move it on until it ends in
 * downloadFinished, retryOrFail or fail. Both ways share the byte counters, the stall count and
 * the retry count, and resetTransfer clears all but the last between attempts. getDownloadProgress
 * has to be polled regularly, as the stall count rises only there.
 */
#include "downloadtaskspecification.h"

#include <QDebug>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <fcntl.h>

#include "configuration.h"
#include "consistencycheck.h"
#include "downloadattempt.h"
#include "threadhandover.h"
#include "downloadtransfer.h"
#include "downloadworker.h"
#include "downloadworkers.h"
#include "filelogger.h"

// An expected size of -1 means unknown: it is the one value that an announced total later
// replaces. With 0 the total stays 0 and no progress share is computed.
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
    // The thread is done with the file before the task goes; a partial file
    // stays, as the local file's own destructor only closes it.
    dropTransfer(false);
}

void DownloadTaskSpecification::useWorkers(std::shared_ptr<DownloadWorkers> workers)
{
    // dropTransfer releases p_Worker into m_Workers, so the pool must not change while an attempt
    // holds one of its workers.
    QM7_CHECK(!inFlight());
    m_Workers = std::move(workers);
}

void DownloadTaskSpecification::execute()
{
    qCDebug(lcDownloads) << "Downloading" << m_FileName;
    emit message(tr("Downloading %1").arg(m_FileName));
    m_state = TASK_RUNNING;
    startDownload();
}

void DownloadTaskSpecification::reset()
{
    resetTransfer();
    // resetTransfer keeps this count, since it also runs between attempts; only a full reset gives
    // the task its attempts back.
    m_RetryCount = 0;
    TaskSpecification::reset();
}

void DownloadTaskSpecification::resetRunningIn(QObject* owner)
{
    // The search is recursive, so a list also reaches the downloads inside its file tasks.
    const QList<DownloadTaskSpecification*> downloads = owner->findChildren<DownloadTaskSpecification*>();
    for (DownloadTaskSpecification* download : downloads)
        if (download->isRunning())
            download->reset();
}

void DownloadTaskSpecification::getDownloadProgress(quint64* received, quint64* total,
                                                    quint64* delta, bool* active)
{
    *received = static_cast<quint64>(m_Written);
    *total = m_Total < 0 ? 0 : static_cast<quint64>(m_Total);
    *delta = static_cast<quint64>(m_Written - m_LastReported);
    // The next delta counts from here, so two pollers would split the bytes between them.
    m_LastReported = m_Written;

    if (m_state != TASK_RUNNING || !inFlight())
        return;
    // Each poll without new data counts, and new data sets the count back to 0. With a kStallPolls
    // of 3, say, the polls see 0, 1 and 2, and the third one gives the attempt up. *active then
    // keeps the value the caller put in.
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
    if (inFlight()) {
        emit message(tr("Abort downloading %1").arg(m_FileName));
        resetTransfer();
    }
    setFailed();
}

void DownloadTaskSpecification::downloadFinished()
{
    const bool exists = m_File.exists();
    qCDebug(lcDownloads) << "Download finished:" << m_FileName << m_File.fileName()
                         << m_File.isOpen() << exists;
    if (!exists)
        QM7_CHECK(m_File.exists()); // asked again for the failure's text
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
    const DownloadAttempt::Verdict last = DownloadAttempt(m_FileName, sizeLimit()).finish(
        p_Reply, &m_File, &m_Written, [this] { m_StallCount = 0; },
        [this](const char*, qint64) { return afterPiece(); });
    if (last.kind == DownloadAttempt::Dropped)
        return;
    if (last.kind == DownloadAttempt::Retry) {
        retryOrFail(last.reason);
        return;
    }
    if (last.kind == DownloadAttempt::Fail) {
        fail(last.reason);
        return;
    }
    // The file is closed before the finish is announced, because the digest check can start within
    // that call. A closed file is also one that a later resetTransfer leaves in place.
    p_Reply->close();
    dropReply();
    m_File.close();
    downloadFinished();
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!p_Reply)
        return;
    const DownloadAttempt::Verdict head = DownloadAttempt(m_FileName, sizeLimit()).checkHead(p_Reply);
    if (head.kind == DownloadAttempt::Retry)
        retryOrFail(head.reason);
    else if (head.kind == DownloadAttempt::Fail)
        fail(head.reason);
}

QUrl DownloadTaskSpecification::requestUrl() const
{
    // No separator goes between base and version, so the base has to end with its own: version 12
    // and name "a/b.bin" give the base followed by "12/a/b.bin".
    return QUrl(Configuration::getUpdateBaseUrl() + QString::number(m_VersionNumber) + "/"
                    + m_FileName,
                QUrl::TolerantMode);
}

void DownloadTaskSpecification::startDownload()
{
    // The file is created here, on either way: one that cannot be created
    // fails the task before anything is requested.
    if (m_Workers) {
        // O_TRUNC lets a retry start from an empty file, and O_CLOEXEC keeps the descriptor out of
        // programs started meanwhile. m_File itself stays closed on this way.
        const int fd = ::open(QFile::encodeName(m_File.fileName()).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            emit error(tr("Unable to create file %1 for saving").arg(m_File.fileName()));
            setFailed();
            return;
        }
        startOnWorker(fd);
        return;
    }
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit error(tr("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }
    const QUrl url = requestUrl();
    qCDebug(lcDownloads) << "Requesting download of" << url;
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

void DownloadTaskSpecification::startOnWorker(int fd)
{
    const QUrl url = requestUrl();
    qCDebug(lcDownloads) << "Requesting download of" << url;
    p_Worker = m_Workers->acquire();
    auto* transfer = new DownloadTransfer(p_Worker->manager(), url, m_File.fileName(), fd,
                                          DownloadAttempt(m_FileName, sizeLimit()), p_Worker);
    // Disconnecting does not recall a queued call that is already posted. If attempt 1 is dropped
    // and attempt 2 runs, a late call still carries 1 and is ignored; with no new attempt, the
    // null p_Transfer stops it.
    const quint64 attempt = ++m_Attempt;
    connect(transfer, &DownloadTransfer::progressed, this,
            [this, attempt] { onTransferProgress(attempt); }, Qt::QueuedConnection);
    connect(transfer, &DownloadTransfer::ended, this, [this, attempt] { onTransferEnded(attempt); },
            Qt::QueuedConnection);
    transfer->moveToThread(p_Worker);
    p_Transfer = transfer;
    m_TransferEnded = false;
    handOver(transfer);
    QMetaObject::invokeMethod(transfer, "begin", Qt::QueuedConnection);
}

void DownloadTaskSpecification::onTransferProgress(quint64 attempt)
{
    if (attempt != m_Attempt || !p_Transfer)
        return; // a late signal of a transfer that was dropped
    takeOver(p_Transfer);
    p_Transfer->takeProgress();
    m_StallCount = 0;
    takeWritten();
}

void DownloadTaskSpecification::onTransferEnded(quint64 attempt)
{
    if (attempt != m_Attempt || !p_Transfer)
        return;
    takeOver(p_Transfer);
    const DownloadTransfer::End end = p_Transfer->end();
    const QString reason = p_Transfer->reason();
    const QString digest = p_Transfer->digest();
    m_StallCount = 0;
    takeWritten();
    // A receiver of that progress may have dropped the attempt meanwhile (and
    // with it the file, whole or not).
    if (attempt != m_Attempt || !p_Transfer)
        return;
    // Set only after takeWritten: a drop by one of its receivers still has to go through stop,
    // which removes the file. From now on dropTransfer skips that blocking call.
    m_TransferEnded = true;
    switch (end) {
    case DownloadTransfer::Done:
        // Stored before downloadFinished, since a check waiting on this task can start in that
        // call and asks for the digest.
        m_WrittenDigest = digest;
        dropTransfer(); // the file stays: it is whole
        downloadFinished();
        return;
    case DownloadTransfer::Retry:
        retryOrFail(reason);
        return;
    case DownloadTransfer::Fail:
        fail(reason);
        return;
    default:
        dropTransfer();
        emit error(tr("Download failed to initialize"));
        setFailed();
        return;
    }
}

void DownloadTaskSpecification::takeWritten()
{
    const qint64 written = p_Transfer->written();
    const qint64 announced = p_Transfer->announcedTotal();
    if (announced >= 1 && m_Total == -1)
        m_Total = announced;
    if (written == m_Written)
        return;
    m_Written = written;
    // 250 of 1000 bytes give 0.25; the cap holds when more arrives than the total says.
    if (m_Total > 0)
        setProgress(qMin(1.0, qreal(m_Written) / qreal(m_Total)));
}

void DownloadTaskSpecification::dropTransfer(bool removeFile)
{
    if (!p_Transfer)
        return;
    DownloadTransfer* transfer = p_Transfer;
    p_Transfer = nullptr;
    disconnect(transfer, nullptr, this, nullptr);
    // Until it has ended, the transfer may be writing the file on its thread:
    // it stops there (and removes what it wrote) before this call returns.
    if (!m_TransferEnded) {
        transfer->setRemoveOnStop(removeFile);
        handOver(transfer);
        // The blocking call returns once stop has run, so it needs the worker's event loop running
        // and must not be made from the worker thread itself, where it would deadlock.
        QMetaObject::invokeMethod(transfer, "stop", Qt::BlockingQueuedConnection);
        takeOver(transfer);
    }
    p_Worker->retire(transfer);
    m_Workers->release(p_Worker);
    p_Worker = nullptr;
}

// Returns false once the reply is gone, which tells the copying helper that the attempt has ended
// under it.
bool DownloadTaskSpecification::afterPiece()
{
    if (m_Total > 0)
        setProgress(qMin(1.0, qreal(m_Written) / qreal(m_Total)));
    // A receiver of the progress may have ended the attempt.
    return p_Reply != nullptr;
}

bool DownloadTaskSpecification::readAvailableData()
{
    if (!p_Reply)
        return true;
    const DownloadAttempt::Verdict read = DownloadAttempt(m_FileName, sizeLimit()).copyBody(
        p_Reply, &m_File, &m_Written, [this] { m_StallCount = 0; },
        [this](const char*, qint64) { return afterPiece(); });
    if (read.kind == DownloadAttempt::Retry) {
        retryOrFail(read.reason);
        return false;
    }
    if (read.kind == DownloadAttempt::Fail) {
        fail(read.reason);
        return false;
    }
    return read.going();
}

// Starts over until the attempts are used up: with a kMaxAttempts of 3, say, the counts 0 and 1
// restart and 2 gives up. True says that another attempt was begun, not that it is still running.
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
    // resetTransfer removes only a file that m_File has open; one written by an ended transfer is
    // closed and has to go here.
    m_File.remove();
    setFailed();
}

// Ends the attempt on either way and puts the counters back, but leaves the retry count alone. The
// total returns to the listed size, dropping what the last reply announced.
void DownloadTaskSpecification::resetTransfer()
{
    dropReply();
    dropTransfer();
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    m_WrittenDigest.clear();
    m_StallCount = 0;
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
    // Not deleted directly, because this can run inside a slot that the reply itself called.
    reply->deleteLater();
}

qint64 DownloadTaskSpecification::sizeLimit() const
{
    // A listed size of 500 gives a limit of 500; 0 or less means unknown and takes the fixed
    // limit.
    return m_ExpectedSize > 0 ? m_ExpectedSize : kUnknownSizeLimit;
}
