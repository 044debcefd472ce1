/*
 * Steps from one chunk header to the next, using the sizes stored there and decoding no data. The
 * end marker is the sole way to a true result.
 */
#include "lzma2chunks.h"

bool ReadLzma2Chunks(const uint8_t* block, size_t size, std::vector<Lzma2Chunk>* chunks)
{
    // Byte 0 is the property. The loop passes the varint bytes with the continuation bit set, and
    // the increment after it passes the last one.
    size_t at = 1;
    while (at < size && (block[at] & 0x80) != 0)
        ++at;
    ++at;
    uint64_t offset = 0;
    while (at < size) {
        Lzma2Chunk chunk;
        chunk.control = block[at];
        chunk.offset = offset;
        chunk.start = at;
        if (chunk.control == 0)
            return true;
        size_t header = 0;
        uint64_t packed = 0;
        if (chunk.control == 1 || chunk.control == 2) {
            if (size - at < 3)
                return false;
            chunk.unpacked = ((uint64_t(block[at + 1]) << 8) | block[at + 2]) + 1;
            packed = chunk.unpacked;
            header = 3;
        } else if (chunk.control >= 0x80) {
            header = chunk.control >= 0xC0 ? 6 : 5;
            if (size - at < header)
                return false;
            // Sizes are stored less one, and the low five control bits are the top of this one: E1
            // 00 00 means 0x10001 bytes.
            chunk.unpacked =
                ((uint64_t(chunk.control & 0x1F) << 16) | (uint64_t(block[at + 1]) << 8) | block[at + 2]) + 1;
            packed = ((uint64_t(block[at + 3]) << 8) | block[at + 4]) + 1;
        } else {
            return false;
        }
        // The header checks above keep this subtraction from wrapping.
        if (size - at - header < packed)
            return false;
        chunk.length = header + packed;
        at += header + packed;
        offset += chunk.unpacked;
        chunks->push_back(chunk);
    }
    return false;
}
