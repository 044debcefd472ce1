#pragma once

#include <QSet>
#include <QString>

#include "rollbackdatalist.h"

class QObject;

// The replacement's changes to the installation, written to a small file in
// the working folder before each change is made (one line each, synced), so
// that a session of the same version that goes on after a kill can still undo
// what the killed one did. The installed originals are kept in a folder of the
// working folder (or beside them, see BesideFile) until the whole replacement
// has succeeded.
//
// A line is the record's kind, a space and its path, and for a kept original
// a space and the installed path; paths are percent-encoded. A line without
// its end (the kill came while it was being written) names a change that was
// never made and is ignored.
class ReplaceJournal
{
public:
    ReplaceJournal(const QString& workDir, const QString& installDir);

    static QString pathIn(const QString& workDir);
    // name (an entry directly in a working folder) is the journal or a folder
    // of kept originals, or would be the same entry on a file system that
    // does not tell case apart.
    static bool isOwnEntryName(const QString& name);
    QString path() const { return pathIn(m_workDir); }
    bool exists() const;

    // The changes of an earlier run in this working folder that were made,
    // oldest first. Lines naming paths outside the installation (or kept
    // copies outside the working folder) are ignored; a kept copy whose file
    // was never replaced is removed at once. *keptPaths receives the kept
    // copies that the records still need.
    RollbackDataList load(QSet<QString>* keptPaths = nullptr) const;
    // Appends one record (FILE_CREATE, DIR_CREATE or FILE_RESTORE) and syncs
    // it to disk; false when it could not be written whole.
    bool record(const RollbackData& change);
    // Makes the journal exist before the replacement writes anything (a line
    // that names no change), so that a kill while the first new file is being
    // written still leaves a journal for a later session; true when it
    // already existed or could be written.
    bool begin();
    // The folder of kept originals, made on first use; empty when it cannot
    // be made.
    QString keepDir();
    // The journal is forgotten: the file removed and the removal synced.
    bool discard();

    // An earlier run's changes undone, newest first, and the journal removed;
    // true when there was nothing to undo or everything was undone. Then
    // what that run was writing beside installed files goes as well.
    static bool restore(const QString& workDir, const QString& installDir, QObject* receiver);

private:
    bool append(const QByteArray& line);
    bool isInstalledPath(const QString& path) const;
    bool isKeptPath(const QString& kept, const QString& installed) const;

    QString m_workDir;
    QString m_installDir;
    QString m_keepDir;
};
