/*
 * Moves or copies a single file or link, looking at it with lstat so that a link is handled as
 * itself. move tries a rename first and falls back to copyEntry plus unlink across file systems.
 * copyEntry remakes a link from its text and hands a plain file to copyFileKeepingMode; other
 * kinds are refused.
 */
#include "filemove.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "freshfile.h"

namespace {

bool copyFileKeepingMode(const QByteArray& from, const QByteArray& to, mode_t mode)
{
    const int in = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    // O_EXCL fails when something already stands at the new name, so the unlink after a failed
    // copy removes only a file created here.
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!FreshFile::writeAll(out, buffer.data(), got)) {
            ok = false;
            break;
        }
    }
    // fchmod ignores the umask, unlike the mode given to open. The mask drops the file type bits:
    // 0100755 becomes 0755.
    ok = ok && ::fchmod(out, mode & 07777) == 0 && ::fsync(out) == 0;
    // close stands first so that it also runs when ok is already false.
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok)
        ::unlink(to.constData());
    return ok;
}

} // namespace

bool FileMove::entryExists(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool FileMove::copyEntry(const QString& from, const QString& to)
{
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    struct stat st;
    if (::lstat(src.constData(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        // One byte more than lstat reported: a text that fills the buffer has grown since and may
        // be cut off, so it is refused.
        std::vector<char> text(size_t(st.st_size) + 1);
        const ssize_t len = ::readlink(src.constData(), text.data(), text.size());
        if (len < 0 || size_t(len) >= text.size())
            return false;
        text[size_t(len)] = '\0';
        return ::symlink(text.data(), dst.constData()) == 0;
    }
    return S_ISREG(st.st_mode) && copyFileKeepingMode(src, dst, st.st_mode);
}

bool FileMove::move(const QString& from, const QString& to)
{
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    struct stat st;
    if (::lstat(src.constData(), &st) != 0 || entryExists(to))
        return false;
    if (::rename(src.constData(), dst.constData()) == 0)
        return true;
    if (errno != EXDEV || !copyEntry(from, to))
        return false;
    if (::unlink(src.constData()) != 0) {
        ::unlink(dst.constData());
        return false;
    }
    return true;
}
