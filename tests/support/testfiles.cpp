/*
 * Writes and reads whole files and reads mode bits for tests, with failure shown only in the
 * return value.
 */
#include "support/testfiles.h"

#include <QFile>

#include <sys/stat.h>

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write counts as failure, and flush brings out errors that buffering would otherwise
    // hide.
    return f.write(data) == data.size() && f.flush();
}

// An unreadable file and an empty one both give an empty array.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
