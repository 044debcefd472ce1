// Where bytes produced in order go when they are not kept in memory (a file
// being written, for one).
#ifndef BINPATCH_BYTEOUTPUT_H
#define BINPATCH_BYTEOUTPUT_H

#include <cstdint>

namespace binpatch {

class ByteOutput {
public:
    virtual ~ByteOutput() = default;
    // Takes the next size bytes; false when they could not be kept.
    virtual bool Write(const uint8_t* data, uint64_t size) = 0;
};

} // namespace binpatch

#endif
