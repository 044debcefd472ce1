#ifndef BINPATCH_CRC_H
#define BINPATCH_CRC_H

#include <cstdint>

namespace binpatch {

// The CRC value stored in the engine's formats: the standard CRC-32 register
// after the last byte, before the final inversion (the complement of the
// standard CRC-32). Safe to call from several threads at once.
uint32_t ComputeCrc32(const uint8_t* data, uint64_t size);

// The value of the bytes covered by crc followed by the given ones, for bytes
// that arrive in pieces: start with kCrc32OfNothing (the value of no bytes).
constexpr uint32_t kCrc32OfNothing = 0xFFFFFFFFu;
uint32_t ContinueCrc32(uint32_t crc, const uint8_t* data, uint64_t size);

} // namespace binpatch

#endif
