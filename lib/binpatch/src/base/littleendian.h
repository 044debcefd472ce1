// Little-endian reads of unaligned fields in executable headers.
#ifndef BINPATCH_LITTLEENDIAN_H
#define BINPATCH_LITTLEENDIAN_H

#include <cstdint>

namespace binpatch {

// p[0] is the low byte: 34 12 in memory reads as 0x1234.
inline uint16_t ReadLittleEndian16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t ReadLittleEndian32(const uint8_t* p)
{
    // Widened before shifting: a promoted int shifted by 24 could overflow for a top byte of 0x80
    // or more.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t ReadLittleEndian64(const uint8_t* p)
{
    // The upper half is widened first, as shifting 32 bits by 32 is undefined.
    return static_cast<uint64_t>(ReadLittleEndian32(p)) |
           (static_cast<uint64_t>(ReadLittleEndian32(p + 4)) << 32);
}

} // namespace binpatch

#endif
