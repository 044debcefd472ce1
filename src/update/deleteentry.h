#pragma once

#include <QString>

// One installed path to remove after the new files are in place.
struct DeleteEntry
{
    DeleteEntry() = default;
    DeleteEntry(const QString& path, bool recursive) : path(path), recursive(recursive) {}

    QString path;           // relative to the installation folder
    bool recursive = false; // a folder goes with all its contents
};
