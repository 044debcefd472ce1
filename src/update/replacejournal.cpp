/*
 * Notes changes to the installation as lines of text and later turns the lines back into rollback
 * records. In a replacement begin() comes first, record() goes before the change it describes, and
 * discard() ends the journal once nothing has to be undone. After a kill, restore() loads the
 * lines, keeps those that still match what is on disk, undoes them and discards the journal last.
 * A record is made only from paths that pass the checks against the two folders given to the
 * constructor.
 */
#include "replacejournal.h"

#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "besidefile.h"
#include "filemove.h"
#include "freshfile.h"
#include "productinipath.h"

namespace {

const char kJournalName[] = "/.qm7-replace.journal";
const char kKeepFolderPrefix[] = "kept-";
const char kBegunLine[] = "begun";

// "/tmp/w//" becomes "/tmp/w", so that names can be appended with one "/" and folders compared as
// text. The size test leaves "/" itself alone.
QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Text only, no disk access: "/a/b/c" gives "/a/b" here and "c" from fileNameOf().
QString folderOf(const QString& path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

QString fileNameOf(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// A name that mkdtemp or BesideFile made from "kept-": the prefix and six
// letters or digits.
bool isKeepName(const QString& name)
{
    // sizeof counts the closing zero byte, hence the - 1: five characters and six more make 11, as
    // in "kept-aB3xYz".
    if (name.size() != int(sizeof(kKeepFolderPrefix)) - 1 + 6 || !name.startsWith(QLatin1String(kKeepFolderPrefix)))
        return false;
    for (int i = int(sizeof(kKeepFolderPrefix)) - 1; i < name.size(); ++i) {
        // isLetterOrNumber() accepts letters of other scripts as well; the second test narrows it
        // to ASCII.
        if (!name.at(i).isLetterOrNumber() || name.at(i).unicode() > 0x7f)
            return false;
    }
    return true;
}

// Our files beside installed ones (BesideFile), in every folder of the
// installation; links are neither followed nor removed unless they bear one of
// our names.
void removeLeftoversBelow(const QString& installDir)
{
    if (installDir.isEmpty())
        return;
    // The folders are collected first and cleared afterwards, so the walk is not disturbed by
    // removals. The iterator reports only what lies below installDir, which is therefore put in by
    // hand.
    QStringList folders{installDir};
    QDirIterator it(installDir, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        folders << it.next();
    for (const QString& folder : qAsConst(folders))
        BesideFile::removeLeftovers(folder, {});
}

QByteArray encoded(const QString& path)
{
    // A blank separates fields and a line end separates records, so neither may appear in a path
    // as it is: "/a b" is written "/a%20b". "/" stays readable.
    return QUrl::toPercentEncoding(path, "/");
}

} // namespace

ReplaceJournal::ReplaceJournal(const QString& workDir, const QString& installDir)
    : m_workDir(withoutTrailingSlash(workDir))
    , m_installDir(withoutTrailingSlash(installDir))
{
}

QString ReplaceJournal::pathIn(const QString& workDir)
{
    return withoutTrailingSlash(workDir) + QLatin1String(kJournalName);
}

bool ReplaceJournal::isOwnEntryName(const QString& name)
{
    const QString folded = name.toCaseFolded();
    // The + 1 skips the "/" that kJournalName starts with. Folding makes "KEPT-AB12CD" count as
    // ours too; the name rule still holds after it, since folded ASCII letters remain ASCII
    // letters.
    return folded == QLatin1String(kJournalName + 1) || isKeepName(folded);
}

bool ReplaceJournal::exists() const
{
    return FileMove::entryExists(path());
}

bool ReplaceJournal::isInstalledPath(const QString& path) const
{
    // The added "/" keeps a neighbour out: "/opt/app2/x" does not lie in "/opt/app".
    if (!path.startsWith(m_installDir + QLatin1Char('/')))
        return false;
    // "/opt/app//lib/x" leaves "/lib/x" and then "lib/x". A further "/" would remain as an empty
    // component and be refused by isInside().
    QString rel = path.mid(m_installDir.size() + 1);
    if (rel.startsWith(QLatin1Char('/')))
        rel.remove(0, 1); // the installation folder is configured with its trailing "/"
    // With false, a link as the last component is judged as an entry of its own, while links among
    // the folders before it must stay inside.
    return ProductIniPath::isInside(m_installDir, rel, false);
}

bool ReplaceJournal::isKeptPath(const QString& kept, const QString& installed) const
{
    // Two places are accepted: a keep-named file in a keep-named folder directly in the working
    // folder, or a BesideFile name in the same folder as the installed file.
    const QString folder = folderOf(kept);
    if (folderOf(folder) == m_workDir)
        return isKeepName(fileNameOf(folder)) && isKeepName(fileNameOf(kept));
    return folder == folderOf(installed) && BesideFile::isKeptName(fileNameOf(kept));
}

RollbackDataList ReplaceJournal::load(QSet<QString>* keptPaths) const
{
    RollbackDataList records;
    if (m_workDir.isEmpty())
        return records;
    QFile file(path());
    // Written by this program only: a journal far beyond any release's
    // number of files is not one of ours.
    if (QFileInfo(file).isSymLink() || QFileInfo(file).size() > (64 << 20) || !file.open(QIODevice::ReadOnly))
        return records;
    const QByteArray text = file.readAll();
    const QList<QByteArray> lines = text.split('\n');
    // The part after the last line end is a line whose writing was cut off.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        if (fields.isEmpty())
            continue;
        const QByteArray kind = fields.at(0);
        // Decoded only after splitting, so blanks within a path cannot add fields. A missing field
        // becomes an empty string, and the field counts below then reject the line.
        const QString first = fields.size() > 1 ? QUrl::fromPercentEncoding(fields.at(1)) : QString();
        const QString second = fields.size() > 2 ? QUrl::fromPercentEncoding(fields.at(2)) : QString();
        struct stat st;
        // lstat looks at the entry itself, so a link counts as present even when its target is
        // gone.
        const bool present = ::lstat(QFile::encodeName(first).constData(), &st) == 0;
        if (kind == "created" && fields.size() == 2 && isInstalledPath(first)) {
            // The line was written before the change. If the entry is absent, the change was not
            // made or is already undone, and there is nothing to take back.
            if (present)
                records.add(RollbackData(RollbackData::FILE_CREATE, first));
        } else if (kind == "folder" && fields.size() == 2 && isInstalledPath(first)) {
            // Something other than a folder at this path is not what the line describes, so it is
            // left alone.
            if (present && S_ISDIR(st.st_mode))
                records.add(RollbackData(RollbackData::DIR_CREATE, first));
        } else if (kind == "kept" && fields.size() == 3 && isInstalledPath(second) && isKeptPath(first, second)) {
            if (!present)
                continue; // already put back or dropped
            // While both names still lead to the same entry, the original has not been replaced:
            // nothing needs restoring and only the extra name goes.
            if (BesideFile::sameEntry(first, second)) {
                // Killed before the new file took its place.
                ::unlink(QFile::encodeName(first).constData());
                continue;
            }
            records.add(RollbackData(RollbackData::FILE_RESTORE, second, first));
            if (keptPaths)
                keptPaths->insert(first);
        } else if (kind != kBegunLine) {
            // An unusable line is passed over rather than ending the load, so the remaining
            // changes can still be undone.
            qDebug() << "Ignoring a line of the replacement journal" << lines.at(i);
        }
    }
    return records;
}

bool ReplaceJournal::record(const RollbackData& change)
{
    QByteArray line;
    switch (change.op) {
    case RollbackData::FILE_CREATE:
        line = "created " + encoded(change.path);
        break;
    case RollbackData::DIR_CREATE:
        line = "folder " + encoded(change.path);
        break;
    case RollbackData::FILE_RESTORE:
        line = "kept " + encoded(change.path) + ' ' + encoded(change.originalPath);
        break;
    // Other kinds of change have no line form; false tells the caller that nothing was written.
    default:
        return false;
    }
    return append(line + '\n');
}

bool ReplaceJournal::begin()
{
    // An existing journal is kept as it is, since its lines may still be needed to undo an earlier
    // run.
    return exists() || append(QByteArray(kBegunLine) + '\n');
}

bool ReplaceJournal::append(const QByteArray& line)
{
    if (m_workDir.isEmpty())
        return false;
    // Asked before open(), which creates the file and would make the answer false every time.
    const bool isNew = !exists();
    // O_APPEND puts the line behind the earlier ones, and O_NOFOLLOW makes the open fail if a link
    // bears the journal's name.
    const int fd = ::open(QFile::encodeName(path()).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The line has to be on disk before the caller changes anything; otherwise a crash could leave
    // a change that no line names.
    bool ok = FreshFile::writeAll(fd, line.constData(), line.size()) && ::fdatasync(fd) == 0;
    // close() stands first in the expression so that it runs even when the write failed.
    ok = ::close(fd) == 0 && ok;
    // Syncing the file does not secure its name in the folder, so the first line also needs the
    // folder synced.
    return ok && (!isNew || BesideFile::syncFolder(m_workDir));
}

QString ReplaceJournal::keepDir()
{
    if (m_keepDir.isEmpty() && !m_workDir.isEmpty()) {
        // mkdtemp() overwrites the six X in this buffer with the name it chose. If it fails,
        // m_keepDir stays empty and the next call tries again.
        QByteArray folder = QFile::encodeName(m_workDir + QLatin1Char('/') + QLatin1String(kKeepFolderPrefix)
                                              + QStringLiteral("XXXXXX"));
        if (::mkdtemp(folder.data()))
            m_keepDir = QFile::decodeName(folder);
    }
    return m_keepDir;
}

bool ReplaceJournal::discard()
{
    if (m_workDir.isEmpty())
        return true;
    // A journal that is already gone counts as discarded, so a repeated call does no harm.
    if (::unlink(QFile::encodeName(path()).constData()) != 0 && errno != ENOENT)
        return false;
    // If the removal were lost in a crash, the journal would come back and a later session would
    // undo changes meant to stay.
    return BesideFile::syncFolder(m_workDir);
}

bool ReplaceJournal::restore(const QString& workDir, const QString& installDir, QObject* receiver)
{
    ReplaceJournal journal(workDir, installDir);
    if (workDir.isEmpty() || !journal.exists())
        return true;
    RollbackDataList records = journal.load();
    // What could not be undone stays in the journal for the next attempt;
    // what was undone no longer shows in it.
    if (!records.rollbackAll(receiver))
        return false;
    // Only once everything is back: until then a kept original may lie
    // beside its file under one of our names.
    removeLeftoversBelow(journal.m_installDir);
    // Last on purpose: a kill during the sweep leaves the journal, and the next session repeats
    // the restore with the records that still apply.
    return journal.discard();
}
