#include "filereplacelisttaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <unistd.h>

#include "besidefile.h"
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"
#include "productinipath.h"

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry>* replaces,
                                                                   QList<DeleteEntry>* deletes,
                                                                   Configuration* cfg, QObject* parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_replaces(replaces)
    , m_deletes(deletes)
    , m_config(cfg)
    , m_journal(QString(), QString())
{
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification()
{
    // Destroyed in the middle of its run (the program quits while files are
    // being replaced): undo everything as a reset would, so the installation
    // is left as it was rather than half replaced.
    if (m_state != TASK_RUNNING)
        return;
    for (TaskSpecification* subtask : qAsConst(m_subtasks)) {
        // Nothing of the undo reaches a tree that is going away.
        disconnect(subtask, nullptr, this, nullptr);
        subtask->reset();
    }
    if (m_rollback.rollbackAll(nullptr))
        m_journal.discard();
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(tr("Starting file updates"));
    makeSubtasksAndStart();
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    m_journal = ReplaceJournal(m_config->m_tempDir, m_config->m_qm7Dir);
    QSet<QString> kept;
    m_rollback.clear();
    m_rollback.append(m_journal.load(&kept));
    if (!m_rollback.isEmpty())
        qDebug() << "Taking over" << m_rollback.size() << "changes of an interrupted replacement";
    removeLeftovers(kept);
    if (!m_journal.begin())
        qDebug() << "Could not write" << m_journal.path();
    const int n = addDirCreateTasks();
    addFileReplaceTasks(n > 0);
    m_state = TASK_RUNNING;
    startSubtasks();
}

QList<QPair<QString, QString>> FileReplaceListTaskSpecification::destinationFolders() const
{
    QSet<QString> seen;
    QList<QPair<QString, QString>> folders;
    for (const ReplaceEntry& entry : qAsConst(*m_replaces)) {
        const QString rel = entry.installPath(QString());
        const QString destination = m_config->m_qm7Dir + QLatin1Char('/') + rel;
        const QString folder = destination.left(destination.lastIndexOf(QLatin1Char('/')));
        if (seen.contains(folder))
            continue;
        seen.insert(folder);
        folders.append(qMakePair(folder, rel.left(qMax(0, rel.lastIndexOf(QLatin1Char('/'))))));
    }
    return folders;
}

int FileReplaceListTaskSpecification::addDirCreateTasks()
{
    QStringList missing;
    for (const auto& folder : destinationFolders()) {
        if (!QFileInfo(folder.first).isDir())
            missing << folder.first;
    }
    std::sort(missing.begin(), missing.end());
    for (const QString& folder : qAsConst(missing)) {
        auto* task = new DirCreateTaskSpecification(folder, &m_rollback, this, 0.1 / missing.size());
        task->confineTo(m_config->m_qm7Dir, &m_journal);
        addSubtask(task);
    }
    return missing.size();
}

void FileReplaceListTaskSpecification::removeLeftovers(const QSet<QString>& keep)
{
    for (const auto& folder : destinationFolders()) {
        // Never in a folder reached through a link out of the installation.
        if (!folder.second.isEmpty() && !ProductIniPath::staysInside(m_config->m_qm7Dir, folder.second, true))
            continue;
        const int removed = BesideFile::removeLeftovers(folder.first, keep);
        if (removed > 0)
            qDebug() << "Removed" << removed << "files that an interrupted replacement left in" << folder.first;
    }
}

void FileReplaceListTaskSpecification::addFileReplaceTasks(bool haveDirTasks)
{
    const qreal w = haveDirTasks ? 0.9 : 1.0;
    const int m = m_replaces->size();
    for (const ReplaceEntry& entry : qAsConst(*m_replaces)) {
        auto* task = new FileReplaceTaskSpecification(entry, m_deletes, &m_rollback, m_config, this, w / m);
        task->setJournal(&m_journal);
        addSubtask(task);
    }
}

void FileReplaceListTaskSpecification::dropBackups()
{
    // The journal goes first: from then on no later session takes back a
    // file of this replacement, whatever becomes of the kept originals.
    if (!m_journal.discard())
        qDebug() << "Could not remove" << m_journal.path();
    QSet<QString> keepDirs;
    for (const RollbackData& record : m_rollback.records()) {
        if (record.op == RollbackData::FILE_RESTORE) {
            ::unlink(QFile::encodeName(record.path).constData());
            keepDirs.insert(QFileInfo(record.path).path());
        }
    }
    for (const QString& folder : qAsConst(keepDirs)) {
        if (folder.startsWith(m_config->m_tempDir))
            QDir().rmdir(folder);
    }
    m_rollback.clear();
}

void FileReplaceListTaskSpecification::undoAll()
{
    // What could not be undone stays in the journal for a later session.
    if (m_rollback.rollbackAll(this))
        m_journal.discard();
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    const int result = evaluateSubtasks();
    // A cancel that came after the last file was in place still comes before
    // the result is final: the session ends cancelled, without deletions or
    // post-install commands, so the installation must be the old one.
    if (result != TASK_FINISHED || m_cancelRequested) {
        emit message(tr("rolling back file updates"));
        undoAll();
        if (result == TASK_FINISHED) {
            setCanceled();
            return;
        }
    } else {
        // Every file is in place: the installed result is final.
        dropBackups();
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::reset()
{
    // A file still on its way undoes its own records first; they are newer
    // than the list's, among which are the folders that hold it.
    for (TaskSpecification* subtask : qAsConst(m_subtasks))
        subtask->reset();
    deleteSubtasks();
    undoAll();
    ComposedTaskSpecification::reset();
}
