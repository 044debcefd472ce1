#include "crc.h"

#include <lzma.h>

#include <cstddef>
#include <limits>

namespace binpatch {

uint32_t ComputeCrc32(const uint8_t* data, uint64_t size)
{
    return ContinueCrc32(kCrc32OfNothing, data, size);
}

uint32_t ContinueCrc32(uint32_t value, const uint8_t* data, uint64_t size)
{
    // The library continues from the standard value, the complement of ours.
    uint32_t crc = ~value;
    // Feed the bytes in pieces that fit the library's size type.
    const uint64_t maxPiece = std::numeric_limits<size_t>::max();
    while (size > 0) {
        const uint64_t piece = size < maxPiece ? size : maxPiece;
        crc = lzma_crc32(data, static_cast<size_t>(piece), crc);
        data += piece;
        size -= piece;
    }
    return ~crc;
}

} // namespace binpatch
