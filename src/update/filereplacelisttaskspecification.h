#pragma once

#include <QList>
#include <QPair>
#include <QSet>

#include "composedtaskspecification.h"
#include "deleteentry.h"
#include "replaceentry.h"
#include "replacejournal.h"
#include "rollbackdatalist.h"

class Configuration;

// Installs every file of the replace list: first the missing folders, then
// the files, two at a time. All or nothing: when anything fails or the user
// cancels, every recorded change is undone, newest first, which puts the kept
// originals back. The kept originals are dropped only once the whole list has
// succeeded.
//
// Every change is also written to the journal in the working folder before it
// is made. A run in a working folder whose journal an earlier, killed run left
// takes that run's changes as its own oldest records: undone with its own when
// it fails, dropped when it succeeds. New files and kept originals that a
// killed run left beside the installed files are removed first.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<ReplaceEntry>* replaces, QList<DeleteEntry>* deletes,
                                     Configuration* cfg, QObject* parent, qreal weight);
    ~FileReplaceListTaskSpecification() override;

    QList<ReplaceEntry>* m_replaces; // not owned
    QList<DeleteEntry>* m_deletes;   // not owned; handed on, not read
    RollbackDataList m_rollback;
    Configuration* m_config;

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

    void makeSubtasksAndStart();
    int addDirCreateTasks();
    void addFileReplaceTasks(bool haveDirTasks);

private:
    void dropBackups();
    void undoAll();
    void removeLeftovers(const QSet<QString>& keep);
    // Each folder that holds files of the list once, in list order: its path
    // as the destinations spell it, and relative to the installation folder.
    QList<QPair<QString, QString>> destinationFolders() const;

    ReplaceJournal m_journal;
};
