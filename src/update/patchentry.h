#pragma once

#include <QString>

// One patch line of the product ini, used while the lists are built.
struct PatchEntry
{
    QString section;      // group of the patch line
    QString name;         // the patch file's path under the section
    QString hash;         // SHA-512 digest of the patch file
    quint64 size = 0;     // size of the patch file
    QString target;       // installed path the patch applies to
    QString baseHash;     // digest the installed file must have
    quint64 baseSize = 0; // size of that base file; never compared
};
