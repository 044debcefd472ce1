#pragma once

#include <QSet>
#include <QString>

// Files the replacement makes in the folder of an installed file: the new file
// while it is being written, and the kept original where no hard link into
// the working folder can be made. Their names have a fixed form, so that what
// a killed session left behind is recognised and removed by a later one, and
// nothing else ever is.
class BesideFile
{
public:
    BesideFile() = delete;

    enum Kind { NewFile, KeptFile };

    // A name of the kind that nothing stands at now, in target's folder.
    static QString freshName(const QString& target, Kind kind);
    // fileName is one that freshName gives (or a temporary file that a writer
    // made from one by adding ".part-PID-N").
    static bool isOurName(const QString& fileName);
    // A name that freshName gives for a kept original.
    static bool isKeptName(const QString& fileName);
    // Removes, without following links, the plain files and links with one of
    // our names in folder, except the paths in keep. Returns how many went.
    static int removeLeftovers(const QString& folder, const QSet<QString>& keep);

    // Keeps the installed file or link for a later putBack, without touching
    // it: a hard link in keepDir when that shares its file system, else a hard
    // link beside it, else a copy in keepDir (a link is made anew with its
    // text). The kept entry is synced to disk. Returns its path, or an empty
    // text when nothing could be made.
    static QString keep(const QString& installed, const QString& keepDir);
    // Puts a kept entry back at target by a rename over it; from another file
    // system through a copy beside the target. Afterwards the kept entry is
    // gone (also when it already was the file at target).
    static bool putBack(const QString& kept, const QString& target);
    // Renames from over to; with noReplace, fails when something stands at to.
    // The folder of to is synced afterwards (true once the rename is made).
    static bool renameOver(const QString& from, const QString& to, bool noReplace = false);
    // Same device and inode, links not followed.
    static bool sameEntry(const QString& a, const QString& b);

    static bool syncFile(const QString& path);
    static bool syncFolder(const QString& folder);
};
