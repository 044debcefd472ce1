// Binary diff: the new bytes are produced in runs, each adding diff bytes to
// old bytes at a moving old position and then copying extra bytes. A control
// area holds one (diff count, extra count, old step) triple per run.
#ifndef BINPATCH_BINARYDIFF_H
#define BINPATCH_BINARYDIFF_H

#include "byteoutput.h"
#include "splitbytes.h"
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
// The same with the old bytes in pieces, read as one run.
bool ApplyBinaryDiff(const SplitBytes& old, ByteSource* diff, ByteSink* out, bool withHeader, uint64_t maxNewSize);
// The same, handing the new bytes to out in pieces of at most a megabyte as
// they are made instead of keeping them; on success *crc (when given) is
// ComputeCrc32 of all of them. On failure out may have taken a partial result.
bool ApplyBinaryDiff(const SplitBytes& old, ByteSource* diff, ByteOutput* out, bool withHeader, uint64_t maxNewSize,
                     uint32_t* crc = nullptr);

// Appends a diff from old to new (both sources' unread bytes, read to their
// ends) to the diff sink, stored with the given method.
bool CreateBinaryDiff(ByteSource* old, ByteSource* newBytes, ByteSink* diff, bool withHeader, uint32_t method);

// How StoreBinaryDiff stores a diff.
enum class StoredDiffForm {
    // Method 0: the areas as they are.
    kUncompressed,
    // Method 1, for a diff that goes into an enclosing LZMA2 block: the diff
    // area's stream is cut into chunks at fixed distances, so that a long
    // zero run gives equal chunks that the enclosing block compresses.
    kForEnclosingBlock,
};

// Appends the diff at the diff source's cursor (without header, any method)
// to out in the given form: the same new size, runs and areas. For a maker
// that compresses the diff anew together with other data. A diff whose areas
// would take more than maxAreasSize bytes is refused before they are decoded;
// on failure out may hold a partial diff and the source is anywhere in it.
bool StoreBinaryDiff(ByteSource* diff, ByteSink* out, uint64_t maxAreasSize, StoredDiffForm form);

} // namespace binpatch

#endif
