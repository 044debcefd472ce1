#pragma once

#include <QHash>
#include <QMetaType>
#include <QPair>
#include <QString>

// Per channel name as the version server sends it: (version number as decimal
// text, version string). Empty when the version query failed.
using UpdateVersions = QHash<QString, QPair<QString, QString>>;

Q_DECLARE_METATYPE(UpdateVersions)

// Registers UpdateVersions under its name, so that signals carrying it can be
// queued; safe to call more than once.
inline void registerUpdateVersionsMetaType()
{
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
}
