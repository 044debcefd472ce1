#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <memory>

#include "composedtaskspecification.h"
#include "deleteentry.h"
#include "replaceentry.h"
#include "replacejournal.h"
#include "rollbackdatalist.h"

class Configuration;

// Puts one file of the replace list into the installation: copies a whole
// download into place, or unpacks a packed one, or patches the installed
// file, and checks an unpacked or patched result against the digest of the
// signed product ini.
//
// The new file is made complete beside the installed one (BesideFile), with
// its final mode and synced, and then renamed over it, so the installed path
// holds the old file or the new one at every moment. Before the rename the
// installed original is kept (BesideFile::keep: a hard link, no copy) and the
// change is written to the replacement's journal; the record is a restore of
// the kept original, or, where no file stood, the new file's creation. On
// success the record goes to the whole replacement's list, which drops the
// kept originals once every file is in place; on failure this file's records
// are undone at once and the installed file has not been touched.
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
    // Where a copy of an installed file may go in the working folder workDir:
    // preferred when nothing stands there, it is not one of the reserved
    // paths (files still to be written) and its folder can be made,
    // otherwise a name in a new folder of its own. Nothing is removed.
    static QString freeAsidePath(const QString& preferred, const QString& workDir,
                                 const QSet<QString>& reserved = QSet<QString>());
    // name (an entry directly in a working folder) is, in any case, one that
    // freeAsidePath gives its own folders.
    static bool isAsideFolderName(const QString& name);

    // The journal of the whole replacement (not owned); without one the task
    // keeps a journal of its own in the working folder.
    void setJournal(ReplaceJournal* journal) { m_journal = journal; }

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

    void makeSubtasksAndStart();
    void makeSingleFileExecutable(const QString& path);

private:
    ReplaceJournal* journal();
    // Puts the finished new file in place; false, with a message, when it
    // could not (the installed file is then as it was).
    bool commit();
    void removeLeftover();

    QString m_destination;
    QString m_newFile; // where the subtasks write the new file, beside m_destination
    bool m_prepareFailed = false;
    ReplaceJournal* m_journal = nullptr;
    std::unique_ptr<ReplaceJournal> m_ownJournal;
};
