#ifndef BINPATCH_DISASSEMBLER_ELF32_H
#define BINPATCH_DISASSEMBLER_ELF32_H

#include "disassembler_elf.h"

namespace binpatch {

// Abstract base of the 32-bit ELF disassemblers (i386, ARM).
class DisassemblerElf32 : public DisassemblerElf<Elf32Layout> {
public:
    using DisassemblerElf<Elf32Layout>::DisassemblerElf;
};

} // namespace binpatch

#endif
