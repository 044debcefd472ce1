/*
 * Judges one download attempt and copies its body to a file, returning a Verdict instead of
 * changing any task state. The expected order is checkHead when the head arrives, copyBody as data
 * comes in, and finish at the end, which calls copyBody once more for the remainder. The caller
 * keeps the running byte count in *written and passes the same counter each time, as both the size
 * limit and the final length check depend on it.
 */
#include "downloadattempt.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>


namespace {

// The texts belong to the download task, whichever thread words them.
QString tr(const char* text)
{
    return QCoreApplication::translate("DownloadTaskSpecification", text);
}

} // namespace

DownloadAttempt::DownloadAttempt(const QString& fileName, qint64 limit)
    : m_fileName(fileName)
    , m_limit(limit)
{
}

DownloadAttempt::Verdict DownloadAttempt::checkHead(QNetworkReply* reply) const
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A reply without a status code, as from a non-HTTP scheme, passes this test.
    if (status.isValid() && status.toInt() != 200)
        return retry(tr("%1 returned %2").arg(m_fileName, QString::number(status.toInt())));
    const qint64 announced = announcedLength(reply);
    // An unknown length is -1 and passes here; the limit is then enforced by copyBody as the bytes
    // arrive.
    if (announced >= 0 && announced > m_limit)
        return {Fail, tooLarge(announced)};
    return {};
}

DownloadAttempt::Verdict DownloadAttempt::copyBody(QNetworkReply* reply, QFile* file,
                                                   qint64* written,
                                                   const std::function<void()>& onPass,
                                                   const std::function<bool(const char*, qint64)>& onPiece) const
{
    char buffer[kPieceSize];
    for (;;) {
        onPass();
        const qint64 available = reply->bytesAvailable();
        // Nothing left to read for now is no failure: the caller calls again when more arrives.
        if (available <= 0)
            return {};
        const qint64 n = reply->read(buffer, qMin(available, kPieceSize));
        if (n == 0)
            return {};
        if (n < 0)
            return retry(reply->errorString());
        // Tested before writing, so the file never grows past the limit through this copy. With a
        // limit of 10000 and 8192 written, a piece of 4096 exceeds the remaining 1808 and is
        // refused, reported as 12288 bytes; a body of exactly 10000 passes.
        if (n > m_limit - *written)
            return {Fail, tooLarge(*written + n)};
        const qint64 done = file->write(buffer, n);
        if (done < 0)
            return retry(file->errorString());
        if (done < n)
            return retry(tr("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                             .arg(file->fileName(), QString::number(n), QString::number(done)));
        *written += n;
        // The callback may have dropped the attempt, so reply, file and written are not touched
        // after it returns false.
        if (!onPiece(buffer, n))
            return {Dropped, QString()};
    }
}

DownloadAttempt::Verdict DownloadAttempt::finish(QNetworkReply* reply, QFile* file,
                                                 qint64* written,
                                                 const std::function<void()>& onPass,
                                                 const std::function<bool(const char*, qint64)>& onPiece) const
{
    if (reply->error() != QNetworkReply::NoError) {
        if (reply->error() == QNetworkReply::AuthenticationRequiredError)
            reply->close();
        return retry(reply->errorString());
    }
    // Bytes can still be waiting in the reply when it finishes, and they must be counted before
    // the length check below.
    const Verdict rest = copyBody(reply, file, written, onPass, onPiece);
    if (!rest.going())
        return rest;
    // A connection that breaks off can end the reply without an error; a
    // body shorter than the server announced is a failed attempt all the same.
    const qint64 announced = announcedLength(reply);
    // With 5000 bytes announced and 4096 written, the attempt fails and may be repeated; without
    // an announced length there is nothing to compare.
    if (announced >= 0 && *written < announced)
        return retry(tr("Download of %1 ended after %2 of %3 bytes")
                         .arg(m_fileName, QString::number(*written), QString::number(announced)));
    // QFile buffers its writes, so an error such as a full disk may show only here.
    if (!file->flush())
        return retry(file->errorString());
    return {};
}

QString DownloadAttempt::tooLarge(qint64 size) const
{
    return tr("%1 is larger than expected: %2 bytes or more, at most %3 allowed")
        .arg(m_fileName, QString::number(size), QString::number(m_limit));
}

qint64 DownloadAttempt::announcedLength(QNetworkReply* reply)
{
    bool known = false;
    // A missing header gives an invalid QVariant, whose conversion sets known to false; a real
    // length of 0 thus stays distinct from -1.
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    return known ? length : -1;
}
