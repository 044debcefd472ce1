#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include "composedtaskspecification.h"
#include "deleteentry.h"
#include "replaceentry.h"
#include "rollbackdatalist.h"

class Configuration;

// Puts one file of the replace list into the installation: copies a whole
// download into place, or unpacks a packed one, or patches the installed
// file, and checks an unpacked or patched result against the digest of the
// signed product ini.
//
// An installed file that is in the way is first moved aside into the working
// folder (recorded as a rename, so that an undo moves it back); only a file
// that did not exist is recorded as created. On success the records go to the
// whole replacement's list, which also drops the moved-aside copies once every
// file is in place; on failure this file's records are undone at once.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const ReplaceEntry& entry, QList<DeleteEntry>* deletes,
                                 RollbackDataList* parentRollback, Configuration* cfg, QObject* parent,
                                 qreal weight);

    ReplaceEntry m_entry;
    QList<DeleteEntry>* m_deletes; // handed down by the list; not read
    RollbackDataList* m_parentRollback;
    RollbackDataList m_rollback;
    Configuration* m_config;

    // Executables and dynamic libraries get mode 0755.
    static bool isExecutableName(const QString& path);
    // Sets mode 0755; true on success.
    static bool setExecutableMode(const QString& path);
    // Where an installed file may go aside in the working folder workDir:
    // preferred when nothing stands there, it is not one of the reserved
    // paths (files still to be written) and its folder can be made,
    // otherwise a name in a new folder of its own. Nothing is removed.
    static QString freeAsidePath(const QString& preferred, const QString& workDir,
                                 const QSet<QString>& reserved = QSet<QString>());

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

    void makeSubtasksAndStart();
    void makeSingleFileExecutable(const QString& path);

private:
    bool moveAside(const QString& installed, const QString& aside);
    void removeLeftover();

    QString m_destination;
    bool m_prepareFailed = false;
    // Permission bits of the installed file that was moved aside; -1 when
    // there was none (or it was no plain file).
    int m_previousMode = -1;
};
