#include "downloadfilelisttaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <limits>

#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "downloadworkers.h"

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<DownloadEntry>* list,
                                                                     QNetworkAccessManager* nam,
                                                                     Configuration* cfg,
                                                                     QObject* parent, qreal weight)
    : ComposedTaskSpecification(qMax(1, cfg->m_streams), parent, weight)
    , m_list(list)
    , m_nam(nam)
    , m_config(cfg)
    , m_totalBytes(0)
{
    // The next file starts in the call that ends one, not after a round
    // through the event queue, which is busy with the other files' data.
    startNextTasksDirectly();
}

void DownloadFileListTaskSpecification::execute()
{
    if (m_list->isEmpty()) {
        emit message(tr("No downloads needed"));
        setFinished();
        return;
    }
    if (!checkPaths() || !createDownloadDirs())
        return;
    emit message(tr("Downloading files"));
    m_workers = std::make_shared<DownloadWorkers>(m_nam, qBound(1, m_maxParallel, kMaxThreads));
    if (m_workers->size() == 0)
        m_workers.reset(); // no download thread could be started: the transfers run on this one
    const qreal weight = 1.0 / m_list->size();
    for (const DownloadEntry& entry : qAsConst(*m_list)) {
        auto* file = new DownloadFileTaskSpecification(entry, m_nam, m_config, this, weight);
        file->setPathChecked();
        file->setWorkers(m_workers);
        addSubtask(file);
        // The sizes come from the product ini; their sum stops at the largest count.
        const qint64 size = DownloadFileTaskSpecification::expectedSize(entry);
        m_totalBytes = size > std::numeric_limits<qint64>::max() - m_totalBytes
                           ? std::numeric_limits<qint64>::max()
                           : m_totalBytes + size;
    }
    m_state = TASK_RUNNING;
    startSubtasks();
}

void DownloadFileListTaskSpecification::reset()
{
    DownloadTaskSpecification::resetRunningIn(this);
    deleteSubtasks();
    m_workers.reset(); // the threads end once the files that use them are gone
    m_fileProgress.clear();
    m_progressSum = 0;
    m_totalBytes = 0;
    TaskSpecification::reset();
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64* received, quint64* total,
                                                            quint64* delta, bool* active)
{
    ComposedTaskSpecification::getDownloadProgress(received, total, delta, active);
    *total = static_cast<quint64>(m_totalBytes);
}

void DownloadFileListTaskSpecification::connectSubtask(TaskSpecification* subtask)
{
    ComposedTaskSpecification::connectSubtask(subtask);
    disconnect(subtask, &TaskSpecification::updateProgress, this,
               &ComposedTaskSpecification::onUpdateProgress);
    connect(subtask, &TaskSpecification::updateProgress, this,
            [this, subtask](qreal progress) { onFileProgress(subtask, progress); });
}

void DownloadFileListTaskSpecification::onFileProgress(TaskSpecification* file, qreal progress)
{
    qreal& last = m_fileProgress[file];
    m_progressSum += progress - last;
    last = progress;
    // The shares add up to 1; summed in the order the files end, in floating
    // point, they may pass it by a rounding step, and the end of the list
    // (exactly 1) would then report less than the last file did.
    setProgress(qMin(m_progressSum, 1.0));
}

bool DownloadFileListTaskSpecification::checkPaths()
{
    // The names come from the signed product ini, but they still must not
    // reach outside the working folder, by their text or through a link.
    const QString base = m_config->m_tempDir;
    const QString canonicalBase = QDir(base).canonicalPath();
    // For a file that is not there yet, its deepest existing folder decides,
    // the same for every file of that folder: each folder is looked up once.
    // In a folder that is not there, no file is either: its files are not
    // looked up one by one.
    struct Folder
    {
        bool there = false;
        bool judged = false;
        QString reason; // empty: inside
    };
    QHash<QString, Folder> folders;
    for (const DownloadEntry& entry : qAsConst(*m_list)) {
        QString reason;
        bool inside = DownloadFileTaskSpecification::isSafeRelativePath(entry.name, &reason);
        if (inside) {
            const QString folderPath = QFileInfo(entry.name).path();
            auto known = folders.find(folderPath);
            if (known == folders.end()) {
                const QFileInfo folderInfo(QDir(base).filePath(folderPath));
                Folder folder;
                folder.there = folderInfo.exists() || folderInfo.isSymLink();
                known = folders.insert(folderPath, folder);
            }
            Folder& folder = known.value();
            const auto fileThere = [&] {
                const QFileInfo file(QDir(base).filePath(entry.name));
                return file.exists() || file.isSymLink();
            };
            if (canonicalBase.isEmpty() || (folder.there && fileThere())) {
                inside = DownloadFileTaskSpecification::staysInside(base, canonicalBase, entry.name,
                                                                    &reason);
            } else {
                if (!folder.judged) {
                    DownloadFileTaskSpecification::staysInside(base, canonicalBase, folderPath,
                                                               &folder.reason);
                    folder.judged = true;
                }
                reason = folder.reason;
                inside = reason.isEmpty();
            }
        }
        if (!inside) {
            emit message(DownloadFileTaskSpecification::unsafePathMessage(entry.name, reason));
            setFailed();
            return false;
        }
    }
    return true;
}

bool DownloadFileListTaskSpecification::createDownloadDirs()
{
    const QDir base(m_config->m_tempDir);
    QSet<QString> done{QStringLiteral(".")};
    for (const DownloadEntry& entry : qAsConst(*m_list)) {
        const QString folder = QFileInfo(entry.name).path();
        if (done.contains(folder))
            continue;
        if (!base.mkpath(folder)) {
            emit message(tr("Could not create dir %1").arg(base.canonicalPath() + "/" + folder));
            setFailed();
            return false;
        }
        done.insert(folder);
    }
    return true;
}
