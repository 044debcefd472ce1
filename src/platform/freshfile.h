#pragma once

#include <QByteArray>
#include <QString>

// Writes files of the updater's own (starter script, argument file, notices,
// programs it runs) so that nobody else's file is ever written through:
// whatever has the name is removed first, the file is then created
// exclusively without following links, with the given mode, and it counts as
// written only when every byte went out and it was closed without error.
class FreshFile
{
public:
    FreshFile() = delete;

    // False, with *error saying why, when the old entry cannot be removed or
    // the new file cannot be created or written whole; a partly written file
    // is removed again.
    static bool write(const QString& path, const QByteArray& data, unsigned mode, QString* error = nullptr);

    // The same with the bytes of the regular file source, which is opened
    // without following a link at its last component: a link there, or
    // anything but a regular file, is refused.
    static bool copy(const QString& source, const QString& path, unsigned mode, QString* error = nullptr);

    // Writes size bytes from data to the open descriptor fd, going on after
    // interrupted and short writes; false on the first failed write.
    static bool writeAll(int fd, const char* data, qint64 size);
};
