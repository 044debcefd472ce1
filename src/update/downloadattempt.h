#pragma once

#include <QString>

#include <functional>

class QFile;
class QNetworkReply;

// What one attempt of a file download does with its reply and its local file,
// whichever thread the reply lives on: the check of the response head, the
// copy of the body into the file within a size limit, and the checks at the
// end. The download task on the UI thread and the transfers on the download
// threads share it, so both judge an attempt alike and word it alike.
class DownloadAttempt
{
public:
    enum Kind {
        Going, // nothing wrong so far
        Retry, // the attempt failed; a new one may follow
        Fail,  // the file is refused: no attempt may follow
        Dropped // onPiece dropped the attempt: nothing more may be done with it
    };
    struct Verdict
    {
        Kind kind = Going;
        QString reason;
        bool going() const { return kind == Going; }
    };

    // fileName: the file's path on the server, for the messages; limit: the
    // most bytes accepted.
    DownloadAttempt(const QString& fileName, qint64 limit);

    // The response head: any status but 200 is a failed attempt, and a body
    // announced larger than the limit is refused before it arrives.
    Verdict checkHead(QNetworkReply* reply) const;
    // Moves what the reply holds into file, in pieces of at most kPieceSize
    // bytes, adding each to *written. onPass runs
    // on every reading pass (a sign of life, also when no bytes follow),
    // onPiece with every piece written; when it returns false, the attempt
    // was dropped from inside it and the copy stops at once.
    Verdict copyBody(QNetworkReply* reply, QFile* file, qint64* written,
                     const std::function<void()>& onPass,
                     const std::function<bool(const char*, qint64)>& onPiece) const;
    // The reply has finished: its error, the rest of its body, a body shorter
    // than announced, the flush of the file. Going: the file is whole.
    Verdict finish(QNetworkReply* reply, QFile* file, qint64* written,
                   const std::function<void()>& onPass, const std::function<bool(const char*, qint64)>& onPiece) const;

    QString tooLarge(qint64 size) const;
    qint64 limit() const { return m_limit; }

    // The reply's Content-Length, -1 when it has none.
    static qint64 announcedLength(QNetworkReply* reply);

    // The body goes through a buffer of this size: a file is never held in
    // memory whole.
    static constexpr qint64 kPieceSize = 4096;

private:
    static Verdict retry(const QString& reason) { return {Retry, reason}; }

    QString m_fileName;
    qint64 m_limit;
};
