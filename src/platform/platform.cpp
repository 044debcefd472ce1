/*
 * Answers where the updater may keep temporary files, where its own bundle lies and which servers
 * it talks to. tempRoot asks the file system afresh on each call and creates or repairs the folder
 * as needed. The bundle questions go through applicationDir, so a folder set with
 * setApplicationDir also decides hasUpdaterBundleLayout. The network settings read the environment
 * on each call and fall back to a default when a variable is unset or empty.
 */
#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Empty means no override. It is a plain global without a lock, so it should be set before other
// threads ask for the folder.
QString s_applicationDir;

const char* const kDefaultUpdateBaseUrl = "http://updater-images.quillmore.com/updater-images/client/";
const char* const kDefaultBannerHost = "banner.quillmore.com";
const quint16 kDefaultBannerPort = 2009;

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}
} // namespace

QString Platform::tempRoot(QString* error)
{
    const QString base = QDir::tempPath();
    if (base.isEmpty()) {
        setError(error, QStringLiteral("no system temporary folder"));
        return QString();
    }
    const uid_t uid = geteuid();
    const QString root = base + QStringLiteral("/qm7-") + QString::number(uid);
    const QByteArray path = QFile::encodeName(root);

    // EEXIST is the normal case from the second start on. It says only that something has the
    // name, so the checks below decide whether that entry can be used.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        setError(error, QStringLiteral("cannot create %1: %2").arg(root, QString::fromLocal8Bit(std::strerror(errno))));
        return QString();
    }
    struct stat st;
    if (::lstat(path.constData(), &st) != 0) {
        setError(error, QStringLiteral("cannot examine %1: %2").arg(root, QString::fromLocal8Bit(std::strerror(errno))));
        return QString();
    }
    if (S_ISLNK(st.st_mode)) {
        setError(error, QStringLiteral("%1 is a link").arg(root));
        return QString();
    }
    if (!S_ISDIR(st.st_mode)) {
        setError(error, QStringLiteral("%1 is no folder").arg(root));
        return QString();
    }
    // The owner and mode are checked and mended on the folder itself, opened
    // without following a link, so a name swapped after the lstat above is
    // refused instead of being acted on.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot open %1: %2").arg(root, QString::fromLocal8Bit(std::strerror(errno))));
        return QString();
    }
    QString failure;
    // One chain, so the descriptor is closed once whatever fails. A umask of 0277, for example,
    // leaves a new folder at 0500, and fchmod raises it to 0700.
    if (::fstat(fd, &st) != 0)
        failure = QStringLiteral("cannot examine %1: %2").arg(root, QString::fromLocal8Bit(std::strerror(errno)));
    else if (st.st_uid != uid)
        failure = QStringLiteral("%1 belongs to another user").arg(root);
    // Exactly 0700: closed to others, and usable by us whatever the umask
    // left of the owner's bits when the folder was made.
    else if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0)
        failure = QStringLiteral("cannot make %1 private: %2").arg(root, QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    if (!failure.isEmpty()) {
        setError(error, failure);
        return QString();
    }
    return root;
}

QString Platform::applicationDir()
{
    if (!s_applicationDir.isEmpty())
        return s_applicationDir;
    return QCoreApplication::applicationDirPath();
}

void Platform::setApplicationDir(const QString& dir)
{
    s_applicationDir = dir;
}

bool Platform::isUpdaterBundleDir(const QString& appDir)
{
    if (appDir.isEmpty())
        return false;
    // Cleaning first removes doubled slashes, a trailing slash and ".." steps, which would
    // otherwise shift the parts. An absolute path yields an empty first part:
    // "/x/SharedSupport/update.app/Contents/MacOS" has six parts and passes, while the same path
    // without "/x" has five and is refused.
    const QStringList parts = QDir::cleanPath(QDir::fromNativeSeparators(appDir)).split(QLatin1Char('/'));
    static const QStringList layout = {QStringLiteral("SharedSupport"), QStringLiteral("update.app"),
                                       QStringLiteral("Contents"), QStringLiteral("MacOS")};
    // The folder above SharedSupport must be a real folder, not the root.
    if (parts.size() < layout.size() + 2)
        return false;
    return parts.mid(parts.size() - layout.size()) == layout;
}

bool Platform::isProgramRunning(const QString& path)
{
    // The open itself is the test. O_NONBLOCK keeps it from hanging on a FIFO, and without O_TRUNC
    // or O_CREAT the file is neither emptied nor made.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    // Other errors, such as a missing file or a refused permission, count as not running.
    return errno == ETXTBSY;
}

bool Platform::hasUpdaterBundleLayout()
{
    return isUpdaterBundleDir(applicationDir());
}

QString Platform::versionServerUrl(const QString& builtInUrl)
{
    const QString overridden = qEnvironmentVariable("QM7_VERSION_SERVER_URL");
    if (!overridden.isEmpty())
        return overridden;
    return builtInUrl;
}

QString Platform::defaultUpdateBaseUrl()
{
    QString url = qEnvironmentVariable("QM7_UPDATE_BASE_URL");
    if (url.isEmpty())
        url = QString::fromLatin1(kDefaultUpdateBaseUrl);
    // Applies to the override too, because file names are appended directly to this URL.
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

QString Platform::bannerHost()
{
    const QString overridden = qEnvironmentVariable("QM7_BANNER_HOST");
    return overridden.isEmpty() ? QString::fromLatin1(kDefaultBannerHost) : overridden;
}

quint16 Platform::bannerPort()
{
    bool ok = false;
    // Parsed as a wider type so that the range can be checked before narrowing: 65536 gives the
    // default port instead of wrapping to 0. An unset variable fails to parse and gives the
    // default as well.
    const uint port = qEnvironmentVariable("QM7_BANNER_PORT").toUInt(&ok);
    return ok && port >= 1 && port <= 65535 ? quint16(port) : kDefaultBannerPort;
}
