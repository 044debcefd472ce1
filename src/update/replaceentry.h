#pragma once

#include <QString>

// One file to bring into the installation, as the product ini lists it.
struct ReplaceEntry
{
    QString section;  // product-ini group; the file's folder on the server
    QString name;     // ini key: the download's name in the working folder
    QString hash;     // SHA-512 digest of the installed file after unpacking or
                      // patching; empty for a whole-file line
    quint64 size = 0; // size of that installed file; 0 for a whole-file line
    QString target;   // installed path relative to the installation folder;
                      // empty when the download is the file itself
    QString patch;    // ini key of the patch to apply to the installed file;
                      // empty when the whole file is downloaded

    // The download is a packed file or a patch that produces target.
    bool isPacked() const { return !target.isEmpty(); }
    bool hasPatch() const { return !patch.isEmpty(); }
    // target when given, otherwise name.
    QString localName() const { return target.isEmpty() ? name : target; }
    // The installed file's path relative to the installation folder (step one
    // uses the same path under the working folder); prefix goes in front of
    // the file-name part, and the group "common_client" lives under
    // "SharedSupport/".
    QString installPath(const QString& prefix) const;
};
