// The packed-file container: magic, CRC of the unpacked file and a directive
// (all varint32), then one LZMA2 block that runs to the end of the file.
#ifndef BINPATCH_PACKEDFILE_H
#define BINPATCH_PACKEDFILE_H

#include "streams.h"

#include <cstdint>

namespace binpatch {

constexpr uint32_t kPackedFileMagic = 0x07EA1769;
// The block holds the file itself.
constexpr uint32_t kDirectivePlain = 1;
// The block holds encoded programs and a diff that rebuilds the file.
constexpr uint32_t kDirectiveDisAndDiff = 2;

// Largest file a container can describe (its sizes are 32-bit), as a limit
// for callers that trust the container.
constexpr uint64_t kPackedFileSizeMax = 0xFFFFFFFFu;

// Reads a container and writes the unpacked file. True only when the file was
// rebuilt, matched its CRC and was written in full. The unpacked file may not
// be larger than maxSize bytes: a container declaring more fails before
// anything is decoded. The file is
// written under a temporary name beside the output path and renamed into
// place only after its CRC matched, so the output path is untouched by every
// failure, and a plain container is decoded in pieces without holding the
// file in memory. Paths are UTF-8.
bool UnpackPackedFile(const char* packedPath, const char* outputPath, uint64_t maxSize);

// Rebuilds a preprocessed file of at most maxSize bytes from the body of its
// container (the LZMA2 block at the source's cursor) into output, which must
// be empty: the encoded programs are assembled one after another and the
// diff turns them into the file. The body, each program's tables, the
// assembled images and every area of the diff are bounded by what a file of
// maxSize bytes can need before they are decoded or built. Logs the failing
// step; the CRC is the caller's to check.
bool UnpackDisAndDiff(ByteSource* in, ByteSink* output, uint64_t maxSize);

// A preprocessed body may decode to at most this many times the file's size
// plus the slack.
constexpr uint64_t kDisAndDiffBodyFactor = 8;
constexpr uint64_t kDisAndDiffBodySlack = 1u << 20;
// The images assembled from its programs together may hold at most this many
// times the file's size plus the slack.
constexpr uint64_t kDisAndDiffImageFactor = 2;
constexpr uint64_t kDisAndDiffImageSlack = 1u << 20;

} // namespace binpatch

#endif
