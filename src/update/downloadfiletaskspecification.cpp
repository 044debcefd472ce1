#include "downloadfiletaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <limits>

#include "checksignaturetaskspecification.h"
#include "downloadchecktaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry& entry,
                                                             QNetworkAccessManager* nam,
                                                             Configuration* cfg, QObject* parent,
                                                             qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_entry(entry)
    , m_nam(nam)
    , m_config(cfg)
{
    // The check starts in the call that ends the download, and the task ends
    // in the call that ends the check: no round through the event queue, which
    // is busy with the other files' data, between the last byte and the next
    // file of the list.
    startNextTasksDirectly();
}

bool DownloadFileTaskSpecification::isSafeRelativePath(const QString& path, QString* reason)
{
    QString why;
    if (path.isEmpty())
        why = tr("the path is empty");
    else if (path.startsWith('/'))
        why = tr("the path is absolute");
    else {
        const QStringList parts = path.split('/');
        for (const QString& part : parts) {
            if (part.isEmpty()) {
                why = tr("the path has an empty component");
                break;
            }
            if (part == QLatin1String("..")) {
                why = tr("the path leads out of its folder");
                break;
            }
        }
    }
    if (reason)
        *reason = why;
    return why.isEmpty();
}

bool DownloadFileTaskSpecification::staysInside(const QString& base, const QString& path,
                                                QString* reason)
{
    return staysInside(base, QDir(base).canonicalPath(), path, reason);
}

bool DownloadFileTaskSpecification::staysInside(const QString& base, const QString& canonicalBase,
                                                const QString& path, QString* reason)
{
    if (!isSafeRelativePath(path, reason))
        return false;
    if (canonicalBase.isEmpty())
        return true; // nothing stands below a folder that does not exist yet
    // The deepest part of the path that exists decides where the rest goes.
    QFileInfo existing(QDir(base).filePath(path));
    while (!existing.exists() && !existing.isSymLink())
        existing = QFileInfo(existing.path());
    const QString target = existing.canonicalFilePath();
    if (!target.isEmpty()
        && (target == canonicalBase || target.startsWith(canonicalBase + QLatin1Char('/'))))
        return true;
    if (reason)
        *reason = tr("the path leads out of its folder");
    return false;
}

QString DownloadFileTaskSpecification::unsafePathMessage(const QString& path, const QString& reason)
{
    return tr("Refusing to download '%1': %2").arg(path, reason);
}

qint64 DownloadFileTaskSpecification::expectedSize(const DownloadEntry& entry)
{
    constexpr quint64 kMax = quint64(std::numeric_limits<qint64>::max());
    return entry.size > kMax ? qint64(kMax) : qint64(entry.size);
}

void DownloadFileTaskSpecification::execute()
{
    QString reason;
    if (!m_pathChecked && !staysInside(m_config->m_tempDir, m_entry.name, &reason)) {
        emit message(unsafePathMessage(m_entry.name, reason));
        setFailed();
        return;
    }
    const QString remotePath = m_entry.section + "/" + m_entry.name;
    const QString localPath = m_config->m_tempDir + "/" + m_entry.name;
    auto* download = new DownloadTaskSpecification(m_nam, remotePath, m_config->m_versionNumber,
                                                   localPath, expectedSize(m_entry), this, 0.8);
    if (m_workers)
        download->useWorkers(m_workers);
    addSubtask(download);
    // A download on the list's threads takes the digest as it writes the file.
    auto* check = m_workers
                      ? new DownloadCheckTaskSpecification(localPath, m_entry.hash, download, this, 0.2)
                      : new CheckSignatureTaskSpecification(localPath, m_entry.hash, true, this, 0.2);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &DownloadFileTaskSpecification::onSigCheckDone);
    addSubtask(check);
    m_state = TASK_RUNNING;
    startSubtasks();
}

void DownloadFileTaskSpecification::reset()
{
    DownloadTaskSpecification::resetRunningIn(this);
    deleteSubtasks();
    TaskSpecification::reset();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool /*ok*/,
                                                   CheckSignatureTaskSpecification* /*task*/)
{
    // The check is fatal: its own failure fails this task.
}
