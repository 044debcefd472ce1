#ifndef BINPATCH_CRC_H
#define BINPATCH_CRC_H

#include <cstdint>

namespace binpatch {

// The CRC value stored in the engine's formats: the standard CRC-32 register
// after the last byte, before the final inversion (the complement of the
// standard CRC-32). Safe to call from several threads at once.
uint32_t ComputeCrc32(const uint8_t* data, uint64_t size);

} // namespace binpatch

#endif
