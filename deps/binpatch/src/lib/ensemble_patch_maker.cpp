/*
 * Builds a patch that has no elements and diffs the old file directly against the target. The body
 * streams are filled first, serialised into one buffer and compressed as a single LZMA2 block
 * behind an uncompressed header. The caller's sink is written only in that last step, so an
 * earlier failure leaves it untouched.
 */
#include "ensemble_patch_maker.h"

#include "binarydiff.h"
#include "crc.h"
#include "ensemble_patch.h"
#include "lzmaioout.h"

#include <new>

namespace binpatch {

namespace {

// A diff between two serialised sets, without header.
bool DiffSets(ByteSink* from, ByteSink* to, ByteSink* diff)
{
    ByteSource old(*from);
    ByteSource target(*to);
    return CreateBinaryDiff(&old, &target, diff, false, kDiffUncompressed);
}

// A patch without elements: the final input is the old file itself.
PatchStatus CreatePlainPatch(const uint8_t* old, uint64_t oldLength, const uint8_t* target,
                             uint64_t targetLength, ByteSink* patch)
{
    // The header stores this length as a varint32; a longer file would be truncated by the cast
    // below.
    if (oldLength > UINT32_MAX)
        return PATCH_FAILED;
    ByteSinkSet body;
    body.SetCount(kEnsembleBodyStreams);
    ByteSink emptySet;
    {
        ByteSinkSet none;
        if (!none.SerializeTo(&emptySet))
            return PATCH_STREAM_ERROR;
    }
    ByteSource oldSource(old, oldLength);
    ByteSource targetSource(target, targetLength);
    // Stream 0 holds the element count, zero here. Streams 1 and 2 each hold the diff of an empty
    // set against itself, so only stream 3 depends on the two files.
    if (!body.stream(0)->WriteVarint32(0) || !DiffSets(&emptySet, &emptySet, body.stream(1))
        || !DiffSets(&emptySet, &emptySet, body.stream(2))
        || !CreateBinaryDiff(&oldSource, &targetSource, body.stream(3), false, kDiffUncompressed))
        return PATCH_STREAM_ERROR;
    ByteSink serialised;
    if (!body.SerializeTo(&serialised))
        return PATCH_STREAM_ERROR;
    if (!patch->WriteVarint32(kEnsemblePatchMagic) || !patch->WriteVarint32(kEnsemblePatchVersion)
        || !patch->WriteVarint32(ComputeCrc32(old, oldLength))
        || !patch->WriteVarint32(ComputeCrc32(target, targetLength))
        || !patch->WriteVarint32(static_cast<uint32_t>(oldLength))
        || !WriteLzma2Block(serialised.data(), serialised.size(), patch))
        return PATCH_STREAM_ERROR;
    return PATCH_OK;
}

} // namespace

PatchStatus CreateEnsemblePatch(const uint8_t* old, uint64_t oldLength, const uint8_t* target,
                                uint64_t targetLength, ByteSink* patch)
{
    try {
        return CreatePlainPatch(old, oldLength, target, targetLength, patch);
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes a status here, so callers need not catch this exception.
        return PATCH_STREAM_ERROR;
    }
}

} // namespace binpatch
