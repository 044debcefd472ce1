/*
 * Replaces files by removing the old name and creating a new file under it. FreshFile::write and
 * FreshFile::copy differ only in the callback they hand to writeFresh, which owns the new
 * descriptor, the mode and the removal of a failed result. Failures travel as texts, empty meaning
 * success, until report turns them into the bool and the optional error.
 */
#include "freshfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError()
{
    // Reads errno, so it has to be called before another system call can overwrite the value.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Creates path anew with mode and has fill write its bytes to the descriptor;
// fill returns an empty text on success, otherwise why it failed.
QString writeFresh(const QString& path, unsigned mode, const std::function<QString(int)>& fill)
{
    const QByteArray name = QFile::encodeName(path);
    // A missing old entry is fine; a folder of that name cannot be unlinked and ends the attempt
    // here.
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return QStringLiteral("cannot remove the old %1: %2").arg(path, systemError());
    // O_EXCL makes the open fail if the name has come back since the unlink.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0)
        return QStringLiteral("cannot create %1: %2").arg(path, systemError());
    // The first failure is kept: the steps below run or report only while this text is empty, but
    // the close happens either way. With mode 0755 and umask 0077 the file starts as 0700 and
    // fchmod brings it to 0755.
    QString failure = fill(fd);
    // The umask may have taken bits away that the caller asked for.
    if (failure.isEmpty() && ::fchmod(fd, mode & 07777) != 0)
        failure = QStringLiteral("cannot set the mode of %1: %2").arg(path, systemError());
    if (::close(fd) != 0 && failure.isEmpty())
        failure = QStringLiteral("cannot write %1: %2").arg(path, systemError());
    if (!failure.isEmpty())
        ::unlink(name.constData());
    return failure;
}

bool report(const QString& failure, QString* error)
{
    if (!failure.isEmpty() && error)
        *error = failure;
    return failure.isEmpty();
}

} // namespace

bool FreshFile::writeAll(int fd, const char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing counts as a failure, since repeating it might never end.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool FreshFile::write(const QString& path, const QByteArray& data, unsigned mode, QString* error)
{
    const QString failure = writeFresh(path, mode, [&](int fd) {
        return writeAll(fd, data.constData(), data.size())
            ? QString()
            : QStringLiteral("cannot write %1: %2").arg(path, systemError());
    });
    return report(failure, error);
}

bool FreshFile::copy(const QString& source, const QString& path, unsigned mode, QString* error)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test then refuses. The
    // source is opened before writeFresh unlinks path, so an unreadable source leaves the old
    // target in place.
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return report(QStringLiteral("cannot open %1: %2").arg(source, systemError()), error);
    struct stat st;
    QString failure;
    if (::fstat(in, &st) != 0)
        failure = QStringLiteral("cannot read %1: %2").arg(source, systemError());
    else if (!S_ISREG(st.st_mode))
        failure = QStringLiteral("%1 is not a regular file").arg(source);
    else
        failure = writeFresh(path, mode, [&](int out) {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return QStringLiteral("cannot read %1: %2").arg(source, systemError());
                if (n == 0)
                    return QString();
                if (!writeAll(out, buffer, n))
                    return QStringLiteral("cannot write %1: %2").arg(path, systemError());
            }
        });
    ::close(in);
    return report(failure, error);
}
