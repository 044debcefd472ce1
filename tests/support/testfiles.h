#pragma once

#include <QByteArray>
#include <QString>

// Small file helpers for tests that work on real files in temporary folders.
bool writeFile(const QString& path, const QByteArray& data);
QByteArray readFile(const QString& path);
