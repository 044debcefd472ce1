#pragma once

#include <QList>

#include "composedtaskspecification.h"
#include "deleteentry.h"
#include "replaceentry.h"
#include "rollbackdatalist.h"

class Configuration;

// Installs every file of the replace list: first the missing folders, then
// the files, two at a time. All or nothing: when anything fails or the user
// cancels, every recorded change is undone, newest first, which puts moved-
// aside installed files back. The moved-aside copies are dropped only once
// the whole list has succeeded.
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
};
