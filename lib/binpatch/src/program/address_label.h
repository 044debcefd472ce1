#ifndef BINPATCH_ADDRESS_LABEL_H
#define BINPATCH_ADDRESS_LABEL_H

#include <cstdint>

namespace binpatch {

// One label of a disassembled program: the address that a relative or an
// absolute reference points to. The index is given by
// DisassembledProgram::NumberLabelsInOrder; count is the number of
// references appended so far.
struct AddressLabel {
    uint32_t rva = 0;
    int32_t index = -1;
    int32_t count = 0;
};

} // namespace binpatch

#endif
