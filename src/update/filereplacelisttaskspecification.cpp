#include "filereplacelisttaskspecification.h"

#include <QDir>

#include <algorithm>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <unistd.h>

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry>* replaces,
                                                                   QList<DeleteEntry>* deletes,
                                                                   Configuration* cfg, QObject* parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_replaces(replaces)
    , m_deletes(deletes)
    , m_config(cfg)
{
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification()
{
    // Destroyed in the middle of its run (the program quits while files are
    // being replaced): undo everything as a reset would, so the installation
    // is left as it was rather than half replaced with files moved aside.
    if (m_state != TASK_RUNNING)
        return;
    for (TaskSpecification* subtask : qAsConst(m_subtasks)) {
        // Nothing of the undo reaches a tree that is going away.
        disconnect(subtask, nullptr, this, nullptr);
        subtask->reset();
    }
    m_rollback.rollbackAll(nullptr);
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(tr("Starting file updates"));
    makeSubtasksAndStart();
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    const int n = addDirCreateTasks();
    addFileReplaceTasks(n > 0);
    m_state = TASK_RUNNING;
    startSubtasks();
}

int FileReplaceListTaskSpecification::addDirCreateTasks()
{
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry& entry : qAsConst(*m_replaces)) {
        const QString destination = m_config->m_qm7Dir + QLatin1Char('/') + entry.installPath(QString());
        const QString folder = destination.left(destination.lastIndexOf(QLatin1Char('/')));
        if (seen.contains(folder))
            continue;
        seen.insert(folder);
        if (!QFileInfo(folder).isDir())
            missing << folder;
    }
    std::sort(missing.begin(), missing.end());
    for (const QString& folder : qAsConst(missing))
        addSubtask(new DirCreateTaskSpecification(folder, &m_rollback, this, 0.1 / missing.size()));
    return missing.size();
}

void FileReplaceListTaskSpecification::addFileReplaceTasks(bool haveDirTasks)
{
    const qreal w = haveDirTasks ? 0.9 : 1.0;
    const int m = m_replaces->size();
    for (const ReplaceEntry& entry : qAsConst(*m_replaces))
        addSubtask(new FileReplaceTaskSpecification(entry, m_deletes, &m_rollback, m_config, this, w / m));
}

void FileReplaceListTaskSpecification::dropBackups()
{
    for (const RollbackData& record : m_rollback.records()) {
        if (record.op == RollbackData::FILE_RENAME)
            ::unlink(QFile::encodeName(record.path).constData());
    }
    m_rollback.clear();
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    const int result = evaluateSubtasks();
    // A cancel that came after the last file was in place still comes before
    // the result is final: the session ends cancelled, without deletions or
    // post-install commands, so the installation must be the old one.
    if (result != TASK_FINISHED || m_cancelRequested) {
        emit message(tr("rolling back file updates"));
        m_rollback.rollbackAll(this);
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
    m_rollback.rollbackAll(this);
    ComposedTaskSpecification::reset();
}
