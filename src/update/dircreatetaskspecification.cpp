/*
 * Creates a folder by first creating its missing parents through recursion, then itself. For
 * "/a/b/c" with only "/a" present, b is made and recorded before c, so undoing must go in reverse
 * order. When confineTo has set a root, each new level is checked against it and journalled before
 * the folder is made; without a root the journal is not used.
 */
#include "dircreatetaskspecification.h"

#include "productinipath.h"
#include "replacejournal.h"
#include "rollbackdata.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path, RollbackDataList* rollback,
                                                       QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollback, parent, weight)
{
}

void DirCreateTaskSpecification::confineTo(const QString& root, ReplaceJournal* journal)
{
    m_root = root;
    m_journal = journal;
}

bool DirCreateTaskSpecification::doOp()
{
    return mkdirRecursive(m_path);
}

bool DirCreateTaskSpecification::mkdirRecursive(const QString& requested)
{
    // "a/b/" names the folder b; its last component must not be empty.
    QString path = requested;
    // The size test keeps a lone "/" from becoming empty.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);

    const QFileInfo info(path);
    if (info.exists()) {
        // A folder that was already there is not recorded, so it is not listed as created by this
        // task.
        if (info.isDir())
            return true;
        emit message(tr("Could not create dir '%1' because it already exists and is not a dir").arg(path));
        return false;
    }

    const QString parent = info.path();
    // Ends the recursion: a bare name such as "x" has "." as its parent and is refused, and so is
    // a missing root.
    if (parent == QLatin1String(".") || QDir(path).isRoot()) {
        emit message(tr("Could not create dir %1").arg(m_path));
        return false;
    }

    QDir parentDir(parent);
    // The inner call has already sent its message.
    if (!parentDir.exists() && !mkdirRecursive(parent))
        return false;

    if (!m_root.isEmpty()) {
        // The levels above have just been made or checked; this one is made
        // only when nothing on the way leads out of the root any more.
        QString root = m_root;
        while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
            root.chop(1);
        // The added slash makes the match end at a whole name: with root "/opt/app",
        // "/opt/app/data" gives "data", but "/opt/apple" gives nothing. The root itself also gives
        // nothing, so it must exist beforehand.
        QString rel = path.startsWith(root + QLatin1Char('/')) ? path.mid(root.size() + 1) : QString();
        while (rel.startsWith(QLatin1Char('/')))
            rel.remove(0, 1);
        if (rel.isEmpty() || !ProductIniPath::staysInside(root, rel, true)) {
            emit message(tr("Could not create dir '%1': a link on the way leads out of the installation").arg(path));
            return false;
        }
        // Written ahead of mkdir, so a crash in between leaves an entry for a folder that may not
        // exist, never a new folder without an entry.
        if (m_journal && !m_journal->record(RollbackData(RollbackData::DIR_CREATE, path))) {
            emit message(tr("Could not write '%1'").arg(m_journal->path()));
            return false;
        }
    }
    if (!parentDir.mkdir(info.fileName())) {
        emit message(tr("unable to create dir %1").arg(path));
        return false;
    }
    // Unlike the journal, this list receives the folder only once it has been made.
    addRollbackData(RollbackData(RollbackData::DIR_CREATE, path));
    return true;
}
