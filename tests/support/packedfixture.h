#pragma once

#include <QByteArray>

namespace testsupport {

// A plain packed-file container (directive 1) holding content, made with
// liblzma's raw LZMA2 encoder, the way the update server packs its files.
QByteArray makePackedFile(const QByteArray& content);

// The same as gzip data (zlib's gzip writer).
QByteArray makeGzipFile(const QByteArray& content);

} // namespace testsupport
