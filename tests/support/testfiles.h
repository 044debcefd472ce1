#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Small file helpers for tests that work on real files in temporary folders.
bool writeFile(const QString& path, const QByteArray& data);
QByteArray readFile(const QString& path);
// The permission and special bits of path itself (a link is not followed);
// 0 when it does not exist.
mode_t modeOf(const QString& path);
