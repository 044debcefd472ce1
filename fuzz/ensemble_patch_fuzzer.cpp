// Applies arbitrary bytes as an ensemble patch to arbitrary old bytes.
//
// Input: one flag byte (bit 0: the patch's source CRC is replaced by the CRC
// of the old bytes, so that mutated old bytes still reach the body), the old
// length as three bytes (little-endian, cut to what follows), the old bytes,
// then the patch. A failed application must leave the output empty; a
// successful one must produce bytes whose CRC is the patch's target CRC.
#include "crc.h"
#include "ensemble_patch.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace binpatch;

namespace {

typedef std::vector<uint8_t> Bytes;

// The patch with its source CRC set to crc; the patch as it is when its
// header does not reach that far.
Bytes WithSourceCrc(const uint8_t* patch, size_t size, uint32_t crc)
{
    ByteSource in(patch, size);
    uint32_t magic = 0, version = 0, oldCrc = 0;
    if (!in.ReadVarint32(&magic) || !in.ReadVarint32(&version))
        return Bytes(patch, patch + size);
    const size_t prefix = size_t(in.current() - patch);
    if (!in.ReadVarint32(&oldCrc))
        return Bytes(patch, patch + size);
    ByteSink out;
    if (!out.Write(patch, prefix) || !out.WriteVarint32(crc) || !out.Write(in.current(), in.remaining()))
        std::abort();
    return Bytes(out.begin(), out.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const bool fixCrc = (data[0] & 1) != 0;
    size_t oldSize = size_t(data[1]) | size_t(data[2]) << 8 | size_t(data[3]) << 16;
    data += 4;
    size -= 4;
    if (oldSize > size)
        oldSize = size;
    // Copies of their own, so that reads past either are seen.
    const Bytes oldBytes(data, data + oldSize);
    const Bytes patchBytes = fixCrc ? WithSourceCrc(data + oldSize, size - oldSize, ComputeCrc32(oldBytes.data(), oldSize))
                                    : Bytes(data + oldSize, data + size);
    ByteSource old(oldBytes.data(), oldBytes.size());
    ByteSource patch(patchBytes.data(), patchBytes.size());
    ByteSink out;
    const PatchStatus status = ApplyEnsemblePatchStreams(&old, &patch, &out);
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
