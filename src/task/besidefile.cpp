/*
 * Helps replace installed files by way of entries in the target's own folder, where a single
 * rename makes the switch. A caller saves the installed entry with keep, moves the new one in with
 * renameOver, and can undo that by giving putBack the name that keep returned. freshName and
 * isOurName share one naming pattern, by which removeLeftovers recognises what an interrupted run
 * left behind. New and renamed names are followed by a folder sync, since a name is stored in its
 * folder and not in the file.
 */
#include "besidefile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filemove.h"

namespace {

const char kNewPrefix[] = ".qm7-replace.new-";
const char kKeptPrefix[] = ".qm7-replace.old-";
const int kNameAttempts = 100;

QString randomPart()
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString part;
    // sizeof counts the terminating zero, so one is taken off to draw from the 62 characters
    // alone.
    for (int i = 0; i < 6; ++i)
        part += QLatin1Char(kChars[QRandomGenerator::system()->bounded(int(sizeof(kChars) - 1))]);
    return part;
}

QString folderOf(const QString& path)
{
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// A hard link to installed under a fresh name in folder (prefix before the
// random part); empty, with *error the reason, when none can be made.
QString hardLink(const QByteArray& installed, const QString& folder, const char* prefix, int* error)
{
    *error = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString name = folder + QLatin1Char('/') + QLatin1String(prefix) + randomPart();
        // Flags 0: a link is linked as itself, never followed.
        if (::linkat(AT_FDCWD, installed.constData(), AT_FDCWD, QFile::encodeName(name).constData(), 0) == 0)
            return name;
        *error = errno;
        // Only a name clash is worth another random name. Other errors go back to the caller, and
        // keep uses EXDEV to choose a different folder.
        if (*error != EEXIST)
            break;
    }
    return QString();
}

} // namespace

QString BesideFile::freshName(const QString& target, Kind kind)
{
    // The name lies in the target's own folder so that a later rename stays within one file
    // system. Nothing is created here; the name is only picked.
    const QString base = folderOf(target) + QLatin1Char('/')
        + QLatin1String(kind == NewFile ? kNewPrefix : kKeptPrefix);
    QString name;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        name = base + randomPart();
        if (!FileMove::entryExists(name))
            break;
    }
    return name;
}

bool BesideFile::isOurName(const QString& fileName)
{
    // The optional tail lets names built on ours match too, such as
    // ".qm7-replace.new-Ab3dE9.part-12-3".
    static const QRegularExpression pattern(
        QStringLiteral("^\\.qm7-replace\\.(new|old)-[A-Za-z0-9]{6}(\\.part-[0-9]+-[0-9]+)?$"));
    return pattern.match(fileName).hasMatch();
}

bool BesideFile::isKeptName(const QString& fileName)
{
    // The prefix has 17 characters and the random part 6, so only names of exactly 23 pass; one
    // with a ".part-" tail is ours but not a kept entry.
    return fileName.size() == int(sizeof(kKeptPrefix)) - 1 + 6 && fileName.startsWith(QLatin1String(kKeptPrefix))
        && isOurName(fileName);
}

int BesideFile::removeLeftovers(const QString& folder, const QSet<QString>& keep)
{
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!isOurName(name))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        struct stat st;
        // Paths are compared as text, so those in keep must spell the folder exactly as the
        // argument does. lstat looks at a link itself, and a folder that bears one of our names is
        // left alone.
        if (keep.contains(path) || ::lstat(QFile::encodeName(path).constData(), &st) != 0
            || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            continue;
        if (::unlink(QFile::encodeName(path).constData()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

// Gives the installed entry a second name and leaves the first in place. It tries a hard link in
// keepDir, then one beside the installed entry, then a copy in keepDir. Empty when the entry is
// neither a regular file nor a symbolic link, or when no way works.
QString BesideFile::keep(const QString& installed, const QString& keepDir)
{
    const QByteArray source = QFile::encodeName(installed);
    struct stat st;
    if (::lstat(source.constData(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        return QString();
    int error = 0;
    QString kept = hardLink(source, keepDir, "kept-", &error);
    // A hard link cannot cross file systems, so the entry's own folder serves instead. The prefix
    // changes with it, so that removeLeftovers recognises the name there.
    if (kept.isEmpty() && error == EXDEV)
        kept = hardLink(source, folderOf(installed), kKeptPrefix, &error);
    if (kept.isEmpty()) {
        // No hard links here at all: the only way left is a copy.
        for (int attempt = 0; attempt < kNameAttempts && kept.isEmpty(); ++attempt) {
            const QString name = keepDir + QStringLiteral("/kept-") + randomPart();
            if (FileMove::entryExists(name))
                continue;
            if (!FileMove::copyEntry(installed, name))
                return QString();
            kept = name;
        }
    }
    // The caller may replace the original as soon as it has this name, so the name must reach the
    // disk first; otherwise it is withdrawn.
    if (!kept.isEmpty() && !syncFolder(folderOf(kept))) {
        ::unlink(QFile::encodeName(kept).constData());
        return QString();
    }
    return kept;
}

bool BesideFile::putBack(const QString& kept, const QString& target)
{
    const QByteArray keptName = QFile::encodeName(kept);
    if (!FileMove::entryExists(kept))
        return false;
    // This case needs its own branch: rename() between two names of one file does nothing and
    // reports success, which would leave the kept name behind.
    if (sameEntry(kept, target)) {
        // Never replaced: the kept entry is a second name of the installed one.
        return ::unlink(keptName.constData()) == 0;
    }
    if (::rename(keptName.constData(), QFile::encodeName(target).constData()) == 0) {
        syncFolder(folderOf(target));
        return true;
    }
    if (errno != EXDEV)
        return false;
    // The kept entry is on another file system, so it is first copied beside the target, which
    // then changes in one rename. The kept entry goes last, so a failure before that leaves it
    // available.
    const QString fresh = freshName(target, NewFile);
    if (!FileMove::copyEntry(kept, fresh))
        return false;
    if (!renameOver(fresh, target)) {
        ::unlink(QFile::encodeName(fresh).constData());
        return false;
    }
    ::unlink(keptName.constData());
    return true;
}

// Moves from onto to within one file system. With noReplace, an existing to makes the call fail
// and both entries stay as they were.
bool BesideFile::renameOver(const QString& from, const QString& to, bool noReplace)
{
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    int result;
    if (noReplace) {
        result = ::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link never replaces.
            result = ::link(src.constData(), dst.constData());
            // After the link the entry has both names; dropping the old one completes the move.
            if (result == 0)
                ::unlink(src.constData());
            else if (errno != EEXIST && !FileMove::entryExists(to))
                result = ::rename(src.constData(), dst.constData());
        }
    } else {
        result = ::rename(src.constData(), dst.constData());
    }
    if (result != 0)
        return false;
    // The rename has been made, whether or not the folder syncs.
    syncFolder(folderOf(to));
    return true;
}

bool BesideFile::sameEntry(const QString& a, const QString& b)
{
    struct stat sa, sb;
    // Inode numbers are unique only within one device, so both are compared. Two hard links count
    // as the same entry, a symbolic link and its target do not, and a missing entry equals
    // nothing.
    return ::lstat(QFile::encodeName(a).constData(), &sa) == 0
        && ::lstat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

bool BesideFile::syncFile(const QString& path)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, so the result for one is false.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool BesideFile::syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Some file systems do not sync folders; the rename itself has been made.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}
