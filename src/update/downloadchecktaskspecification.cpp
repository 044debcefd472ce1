/*
 * Settles a file's digest check from the digest its sibling download collected, and falls back to
 * the base class check when either digest is missing.
 */
#include "downloadchecktaskspecification.h"

#include <QDebug>

#include "downloadtaskspecification.h"
#include "filelogger.h"

DownloadCheckTaskSpecification::DownloadCheckTaskSpecification(
    const QString& file, const QString& expectedHash, const DownloadTaskSpecification* download,
    QObject* parent, qreal weight)
    : CheckSignatureTaskSpecification(file, expectedHash, true, parent, weight)
    , m_download(download)
{
}

void DownloadCheckTaskSpecification::execute()
{
    const QString& digest = m_download->writtenDigest();
    if (digest.isEmpty() || m_expectedHash.isEmpty()) {
        CheckSignatureTaskSpecification::execute();
        return;
    }
    // Hex text may differ in letter case: "AB12" and "ab12" count as equal.
    const bool ok = m_expectedHash.compare(digest, Qt::CaseInsensitive) == 0;
    qCDebug(lcDownloads) << "SHA512 check:" << m_expectedHash << digest << "=>" << (ok ? "true" : "false");
    m_state = TASK_RUNNING;
    runDone(ok);
}
