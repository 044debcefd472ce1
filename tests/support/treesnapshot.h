#pragma once

#include <QStringList>

namespace testsupport {

// Every entry below root, sorted: relative path, kind, mode bits, and the
// SHA-256 of a file's bytes or a link's text. Links are not followed. Two
// equal snapshots mean an unchanged tree.
QStringList treeSnapshot(const QString& root);

}  // namespace testsupport
