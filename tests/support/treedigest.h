#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace testsupport {

// One line per entry below root, sorted by path, never following links:
// "path type mode digest" for files (SHA-256 of the bytes), "path dir mode"
// for folders and "path link -> text" for links. Two trees with the same
// listing hold the same paths, bytes, permission bits and link texts.
QStringList treeListing(const QString& root);

// The listing as one digest, for quick comparisons.
QByteArray treeDigest(const QString& root);

} // namespace testsupport
