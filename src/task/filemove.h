#pragma once

#include <QString>

// Moves one file or link to a new name that must not exist yet. Within one
// file system this is a rename; across file systems a link is made anew with
// its text and a file is copied with its permission bits before the original
// is removed. A link is never followed.
class FileMove
{
public:
    static bool move(const QString& from, const QString& to);

    // Something (also a dangling link) stands at path.
    static bool entryExists(const QString& path);

    // Copies a plain file with its permission bits, or makes a link anew with
    // its text, to a new name that must not exist yet; never follows a link.
    // A copied file is synced to disk; a failed copy is removed again.
    static bool copyEntry(const QString& from, const QString& to);
};
