#include "crc.h"

#include <lzma.h>

#include <cstddef>
#include <limits>

namespace binpatch {

uint32_t ComputeCrc32(const uint8_t* data, uint64_t size)
{
    uint32_t crc = 0;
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
