/*
 * Deletes one path: doOp resolves the folder that holds it, checks the result against m_stopDir
 * and then, by kind, unlinks the entry, removes an empty folder with its emptied parents, or
 * removes a whole tree. The checks and the removals work on the resolved path, while messages show
 * the path as given.
 */
#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Kind { Missing, Folder, Other };

Kind kindOf(const QString& path)
{
    struct stat st;
    // lstat describes a link itself, so a link to a folder counts as Other and is unlinked, never
    // descended into.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return Kind::Missing;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

bool removeEntry(const QString& path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

bool removeFolder(const QString& path)
{
    return ::rmdir(QFile::encodeName(path).constData()) == 0;
}

} // namespace

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool reportFailure, const QString& path,
                                                         bool recursive, QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight)
    , m_reportFailure(reportFailure)
    , m_recursive(recursive)
{
}

bool FileDeleteTaskSpecification::mayRemove(const QString& path) const
{
    if (m_stopDir.isEmpty())
        return true;
    // Resolved like the path it is compared with. A stop folder that does not exist resolves to an
    // empty string, and then nothing may be removed.
    const QString stop = QFileInfo(m_stopDir).canonicalFilePath();
    // The added slash keeps siblings out: with stop /a/b, /a/b/c passes, but /a/bc and /a/b itself
    // do not.
    return !stop.isEmpty() && path.startsWith(stop + QLatin1Char('/')) && path.size() > stop.size() + 1;
}

QString FileDeleteTaskSpecification::realPath(const QString& path)
{
    // The folder that holds the entry, with every link resolved; the entry
    // itself is taken as it stands.
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.path()).canonicalFilePath();
    if (folder.isEmpty())
        return QString();
    return folder == QLatin1String("/") ? folder + info.fileName() : folder + QLatin1Char('/') + info.fileName();
}

bool FileDeleteTaskSpecification::removeEmptyPath(const QString& path)
{
    if (!mayRemove(path) || !removeFolder(path))
        return false;
    // Parents that are left empty go too, up to the stop folder.
    QString parent = QFileInfo(path).path();
    // rmdir fails on a folder that still has entries, which ends the climb. With stop /a and path
    // /a/b/c, /a/b goes too if it is empty, and /a is refused.
    while (mayRemove(parent) && removeFolder(parent))
        parent = QFileInfo(parent).path();
    return true;
}

bool FileDeleteTaskSpecification::removeRecursively(const QString& path)
{
    bool ok = true;
    // Hidden and System are needed for dot files and broken links; an entry left out of the list
    // would make the final rmdir fail.
    const QStringList names = QDir(path).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString child = path + QLatin1Char('/') + name;
        if (kindOf(child) == Kind::Folder)
            ok = removeRecursively(child) && ok;
        else
            ok = removeEntry(child) && ok;
    }
    return removeFolder(path) && ok;
}

bool FileDeleteTaskSpecification::doOp()
{
    const QString& p = m_path;
    const QString real = realPath(p);
    const bool allowed = !real.isEmpty() && mayRemove(real);
    bool ok = false;
    // A missing path also comes here; its unlink fails and counts as not deleted.
    if (kindOf(p) != Kind::Folder) {
        ok = allowed && removeEntry(real);
        qDebug() << "Deleted file" << p << (ok ? "true" : "false");
        if (ok)
            emit message(tr("Deleted file '%1'").arg(p));
    } else if (!m_recursive) {
        ok = allowed && removeEmptyPath(real);
        qDebug() << "Deleted directory" << p << ok;
        if (ok)
            emit message(tr("Deleted directory '%1'").arg(p));
    } else {
        ok = allowed && removeRecursively(real);
        qDebug() << "Recursively deleted directory" << p << ok;
        if (ok)
            emit message(tr("Recursively deleted directory '%1'").arg(p));
    }
    // Without m_reportFailure a failed removal still returns true, which is how the delete list
    // stays best effort.
    if (!ok && m_reportFailure) {
        emit message(tr("Could not delete '%1'").arg(p));
        return false;
    }
    return true;
}
