// Byte vectors for comparing what a byte sink holds.
#ifndef TESTS_SUPPORT_BYTES_H
#define TESTS_SUPPORT_BYTES_H

#include "streams.h"

#include <cstdint>
#include <vector>

typedef std::vector<uint8_t> Bytes;

inline Bytes Contents(const binpatch::ByteSink& sink)
{
    return Bytes(sink.begin(), sink.end());
}

#endif
