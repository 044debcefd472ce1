#ifndef BINPATCH_PROGRAM_INSTRUCTION_H
#define BINPATCH_PROGRAM_INSTRUCTION_H

#include <cstdint>

namespace binpatch {

struct AddressLabel;

// One instruction of a disassembled program. The low four bits of the header
// are the kind; a single-byte instruction keeps its value in bits 4 to 11.
// Which payload fields are meaningful depends on the kind.
struct ProgramInstruction {
    enum Kind : uint32_t {
        ORIGIN = 0,
        PE_RELOCS = 1,
        ELF_RELOCS = 2,
        SINGLE_BYTE = 3,
        REL32 = 4,
        ABS32 = 5,
        REL32_ARM = 6,
        ELF_ARM_RELOCS = 7,
        BYTE_RUN = 8,
    };

    uint32_t header = 0;
    // ORIGIN: the RVA; BYTE_RUN: the byte count.
    uint32_t value = 0;
    // REL32, ABS32, REL32_ARM: the label referenced.
    AddressLabel* label = nullptr;
    // BYTE_RUN: the bytes; REL32_ARM: the op's bytes. Both point into the image.
    const uint8_t* bytes = nullptr;
    // REL32_ARM: the packed op and the op size in bytes.
    uint16_t armOp = 0;
    uint16_t opSize = 0;

    uint32_t kind() const { return header & 0xF; }
    uint8_t byteValue() const { return static_cast<uint8_t>(header >> 4); }
};

} // namespace binpatch

#endif
