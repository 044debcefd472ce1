// Ensemble patches: an old file whose executable elements are corrected in
// their encoded-program form, rebuilt, and then diffed into the new file.
//
// File: varint32 magic, version, source CRC, target CRC and final-input size,
// then one LZMA2 block to the end of the file that decodes to a stream set:
// stream 0 the element descriptions (count, kinds, offset and length pairs),
// stream 1 the diff from the predicted to the corrected parameter set,
// stream 2 the diff from the transformed to the corrected element set and
// stream 3 the diff from the final input (old file followed by the rebuilt
// elements) to the new file; the diffs carry no header.
#ifndef BINPATCH_ENSEMBLE_PATCH_H
#define BINPATCH_ENSEMBLE_PATCH_H

#include "patchstatus.h"
#include "streams.h"

#include <cstdint>

namespace binpatch {

// The byte character of the engine's file-system paths (UTF-8).
using oschar = char;

// 43 6F 75 read as a little-endian number.
constexpr uint32_t kEnsemblePatchMagic = 0x756F43;
constexpr uint32_t kEnsemblePatchVersion = 20110216;
// Streams of the body that the application reads.
constexpr uint64_t kEnsembleBodyStreams = 4;

// Applies the patch to the old file and writes the new file. The old file and
// the patch are only read; the new file is written only when the whole
// application succeeded and its CRC matched, and a short write removes it
// again (a file that could not be opened for writing stays as it was). The new file may not be larger than maxNewSize bytes, and the memory
// the application takes is bounded by a small multiple of the old file's size
// and maxNewSize: a patch that would need more fails with a status. Paths are
// UTF-8. Never throws: running out of memory is a status.
PatchStatus ApplyEnsemblePatchFiles(const oschar* oldPath, const oschar* patchPath, const oschar* newPath,
                                    uint64_t maxNewSize);

// Applies the patch to the old source's unread bytes and appends the result,
// at most maxNewSize bytes, to the output.
PatchStatus ApplyEnsemblePatchStreams(ByteSource* old, ByteSource* patch, ByteSink* output, uint64_t maxNewSize);

} // namespace binpatch

#endif
