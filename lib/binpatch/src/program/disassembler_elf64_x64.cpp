/*
 * Relocations never become references here: a relocation section goes out as plain file bytes and
 * conversion always refuses, so references come from scanning sections for relative operands with
 * the 64-bit flag on.
 */
#include "disassembler_elf64_x64.h"


namespace binpatch {

DisassemblerElf64X64::DisassemblerElf64X64(const void* start, size_t length)
    : DisassemblerElf64(start, length)
{
}

bool DisassemblerElf64X64::ConvertRelocation(const ElfRelocation&, uint32_t*) const
{
    return false;
}

bool DisassemblerElf64X64::ReadRelocationSection(const ElfSection& section,
                                                 DisassembledProgram* program)
{
    return AppendFileRange(section.offset, section.offset + section.size, program);
}

bool DisassemblerElf64X64::FindRel32InSection(const ElfSection& section)
{
    return ScanX86RelativeOperands(section, true);
}

} // namespace binpatch
