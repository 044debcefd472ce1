// Bytes held in two pieces, read as one run: the first piece, then the
// second. Neither piece is owned; either may be empty.
#ifndef BINPATCH_SPLITBYTES_H
#define BINPATCH_SPLITBYTES_H

#include <cstdint>

namespace binpatch {

struct SplitBytes {
    const uint8_t* first = nullptr;
    uint64_t firstSize = 0;
    const uint8_t* second = nullptr;
    uint64_t secondSize = 0;

    uint64_t size() const { return firstSize + secondSize; }
};

} // namespace binpatch

#endif
