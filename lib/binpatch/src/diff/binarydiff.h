// Binary diff: the new bytes are produced in runs, each adding diff bytes to
// old bytes at a moving old position and then copying extra bytes. A control
// area holds one (diff count, extra count, old step) triple per run.
#ifndef BINPATCH_BINARYDIFF_H
#define BINPATCH_BINARYDIFF_H

#include "streams.h"

#include <cstdint>

namespace binpatch {

// Magic text in front of a diff with header.
constexpr char kBinaryDiffMagic[] = "QMDIFF10";
constexpr uint64_t kBinaryDiffMagicLength = 8;

// How the control, diff and extra areas of a diff are stored.
enum BinaryDiffMethod : uint32_t {
    kDiffUncompressed = 0,    // three lengths, then the three areas
    kDiffThreeLzma2Blocks = 1, // one LZMA2 block per area
    kDiffOneLzma2Block = 2,   // one LZMA2 block holding the uncompressed body
    kDiffMethodCount = 3
};

// Appends the new bytes to out, which must be empty. The old bytes are the old
// source's unread bytes (the old source does not move); the diff source
// advances past the diff. A diff that declares more than maxNewSize new bytes
// is refused before any of its areas is decoded. On failure out may hold a
// partial result.
bool ApplyBinaryDiff(ByteSource* old, ByteSource* diff, ByteSink* out, bool withHeader, uint64_t maxNewSize);

// Appends a diff from old to new (both sources' unread bytes, read to their
// ends) to the diff sink, stored with the given method.
bool CreateBinaryDiff(ByteSource* old, ByteSource* newBytes, ByteSink* diff, bool withHeader, uint32_t method);

} // namespace binpatch

#endif
