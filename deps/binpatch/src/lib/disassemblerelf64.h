#ifndef BINPATCH_DISASSEMBLERELF64_H
#define BINPATCH_DISASSEMBLERELF64_H

#include "disassemblerelf.h"

namespace binpatch {

// Abstract base of the 64-bit ELF disassemblers (x86-64).
class DisassemblerElf64 : public DisassemblerElf<Elf64Layout> {
public:
    using DisassemblerElf<Elf64Layout>::DisassemblerElf;
};

} // namespace binpatch

#endif
