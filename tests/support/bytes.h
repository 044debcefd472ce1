// Byte vectors for comparing what a byte sink holds.
#ifndef TESTS_SUPPORT_BYTES_H
#define TESTS_SUPPORT_BYTES_H

#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

typedef std::vector<uint8_t> Bytes;

inline Bytes Contents(const binpatch::ByteSink& sink)
{
    return Bytes(sink.begin(), sink.end());
}

// Bytes that look random (they compress to nothing), the same for a seed.
inline Bytes RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

// Little-endian stores into a byte vector that is long enough.
inline void Put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

inline void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

inline void Put64(Bytes& b, size_t at, uint64_t v)
{
    Put32(b, at, uint32_t(v));
    Put32(b, at + 4, uint32_t(v >> 32));
}

#endif
