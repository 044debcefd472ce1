// Applies arbitrary bytes as an ensemble patch to arbitrary old bytes.
//
// Input: one flag byte, the old length as three bytes (little-endian, cut to
// what follows), the old bytes, then the patch. Flag bit 0: the patch's
// source CRC is replaced by the CRC of the old bytes, so that mutated old
// bytes still reach the body. Flag bit 1: the patch's header is followed by
// its decoded body (the stream set), which the target compresses into the
// body block first, so that mutations reach the streams rather than dying in
// the compressed data. A failed application must leave the output empty; a
// successful one must produce bytes whose CRC is the patch's target CRC.
#include "crc.h"
#include "ensemble_patch.h"
#include "lzmaioout.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace binpatch;

namespace {

// New files above this are refused.
constexpr uint64_t kLimit = 1u << 20;

typedef std::vector<uint8_t> Bytes;

// The patch with its source CRC set to crc (when fixCrc) and its body
// compressed (when rawBody); the patch as it is where its header ends early.
Bytes Rewrite(const uint8_t* patch, size_t size, bool fixCrc, uint32_t crc, bool rawBody)
{
    ByteSource in(patch, size);
    uint32_t field = 0;
    ByteSink out;
    for (int i = 0; i < 5; ++i) {
        const uint8_t* start = in.current();
        if (!in.ReadVarint32(&field))
            return Bytes(patch, patch + size);
        const bool ok = i == 2 && fixCrc ? out.WriteVarint32(crc) : out.Write(start, uint64_t(in.current() - start));
        if (!ok)
            std::abort();
    }
    const bool ok = rawBody ? WriteLzma2Block(in.current(), in.remaining(), &out) : out.Write(in.current(), in.remaining());
    if (!ok)
        std::abort();
    return Bytes(out.begin(), out.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const bool fixCrc = (data[0] & 1) != 0;
    const bool rawBody = (data[0] & 2) != 0;
    size_t oldSize = size_t(data[1]) | size_t(data[2]) << 8 | size_t(data[3]) << 16;
    data += 4;
    size -= 4;
    if (oldSize > size)
        oldSize = size;
    // Copies of their own, so that reads past either are seen.
    const Bytes oldBytes(data, data + oldSize);
    const Bytes patchBytes =
        Rewrite(data + oldSize, size - oldSize, fixCrc, ComputeCrc32(oldBytes.data(), oldSize), rawBody);
    ByteSource old(oldBytes.data(), oldBytes.size());
    ByteSource patch(patchBytes.data(), patchBytes.size());
    ByteSink out;
    const PatchStatus status = ApplyEnsemblePatchStreams(&old, &patch, &out, kLimit);
    if (status != PATCH_OK) {
        if (!out.empty())
            std::abort();
        return 0;
    }
    ByteSource header(patchBytes.data(), patchBytes.size());
    uint32_t field[4] = {};
    for (uint32_t& value : field) {
        if (!header.ReadVarint32(&value))
            std::abort();
    }
    if (ComputeCrc32(out.data(), out.size()) != field[3])
        std::abort();
    return 0;
}
