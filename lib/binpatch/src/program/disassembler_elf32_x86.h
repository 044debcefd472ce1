/*
 * Declares the i386 ELF disassembler, which fills in the relocation and operand hooks of the
 * 32-bit ELF base; unlike its x86-64 counterpart, it can turn relocations into absolute
 * references.
 */
#ifndef BINPATCH_DISASSEMBLER_ELF32_X86_H
#define BINPATCH_DISASSEMBLER_ELF32_X86_H

#include "disassembler_elf32.h"

namespace binpatch {

// ELF32 i386 executables and shared libraries.
class DisassemblerElf32X86 : public DisassemblerElf32 {
public:
    DisassemblerElf32X86(const void* start, size_t length);

    ExecutableKind Kind() const override { return EXE_ELF_32_X86; }
    uint16_t MachineId() const override { return 3; }
    bool ConvertRelocation(const ElfRelocation& relocation, uint32_t* rva) const override;
    bool ReadRelocationSection(const ElfSection& section, DisassembledProgram* program) override;
    bool FindRel32InSection(const ElfSection& section) override;
};

} // namespace binpatch

#endif
