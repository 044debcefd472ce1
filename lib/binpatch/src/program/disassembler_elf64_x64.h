#ifndef BINPATCH_DISASSEMBLER_ELF64_X64_H
#define BINPATCH_DISASSEMBLER_ELF64_X64_H

#include "disassembler_elf64.h"

namespace binpatch {

// ELF64 x86-64 executables and shared libraries. Their relocations are kept
// as plain bytes; only relative branches and RIP-relative operands become
// references.
class DisassemblerElf64X64 : public DisassemblerElf64 {
public:
    DisassemblerElf64X64(const void* start, size_t length);

    ExecutableKind Kind() const override { return ELF_64_X64; }
    uint16_t MachineId() const override { return 62; }
    bool ConvertRelocation(const ElfRelocation& relocation, uint32_t* rva) const override;
    bool ReadRelocationSection(const ElfSection& section, DisassembledProgram* program) override;
    bool FindRel32InSection(const ElfSection& section) override;
};

} // namespace binpatch

#endif
