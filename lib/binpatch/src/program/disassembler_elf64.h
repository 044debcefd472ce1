#ifndef BINPATCH_DISASSEMBLER_ELF64_H
#define BINPATCH_DISASSEMBLER_ELF64_H

#include "disassembler_elf.h"

namespace binpatch {

// Abstract base of the 64-bit ELF disassemblers (x86-64).
class DisassemblerElf64 : public DisassemblerElf<Elf64Layout> {
public:
    using DisassemblerElf<Elf64Layout>::DisassemblerElf;
};

} // namespace binpatch

#endif
