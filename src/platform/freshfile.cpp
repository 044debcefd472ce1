#include "freshfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool FreshFile::write(const QString& path, const QByteArray& data, unsigned mode, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    QString failure;
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        failure = QStringLiteral("cannot remove the old %1: %2").arg(path, systemError());
    } else {
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (fd < 0) {
            failure = QStringLiteral("cannot create %1: %2").arg(path, systemError());
        } else {
            qint64 done = 0;
            while (done < data.size()) {
                const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    failure = QStringLiteral("cannot write %1: %2").arg(path, systemError());
                    break;
                }
                done += n;
            }
            // The umask may have taken bits away that the caller asked for.
            if (failure.isEmpty() && ::fchmod(fd, mode & 07777) != 0)
                failure = QStringLiteral("cannot set the mode of %1: %2").arg(path, systemError());
            if (::close(fd) != 0 && failure.isEmpty())
                failure = QStringLiteral("cannot write %1: %2").arg(path, systemError());
            if (!failure.isEmpty())
                ::unlink(name.constData());
        }
    }
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return false;
    }
    return true;
}
