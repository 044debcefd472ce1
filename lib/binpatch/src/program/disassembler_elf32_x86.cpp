/*
 * Supplies the i386 rules for ELF32 disassembly: one relocation type yields absolute references,
 * relative operands are scanned with the 64-bit flag off, and a relocation section becomes a table
 * instruction only if it repeats the absolute references collected before it is read.
 */
#include "disassembler_elf32_x86.h"

#include "disassembled_program.h"

namespace binpatch {

namespace {

constexpr uint32_t kR386Relative = 8;

} // namespace

DisassemblerElf32X86::DisassemblerElf32X86(const void* start, size_t length)
    : DisassemblerElf32(start, length)
{
}

bool DisassemblerElf32X86::ConvertRelocation(const ElfRelocation& relocation, uint32_t* rva) const
{
    return IsRelocationOfType(relocation, kR386Relative, rva);
}

bool DisassemblerElf32X86::ReadRelocationSection(const ElfSection& section,
                                                 DisassembledProgram* program)
{
    uint64_t count = 0;
    if (!RelocationCount(section, &count))
        return MarkBad("Bad relocation entry size");
    const std::vector<uint32_t>& abs32 = abs32_locations();
    // The table is rebuilt from 8-byte entries, so only a section of 8-byte
    // entries that starts with exactly the absolute references becomes one.
    bool is_table = !abs32.empty() && abs32.size() <= count &&
                    section.entsize == Elf32Layout::kRelocationSize;
    for (size_t k = 0; is_table && k < abs32.size(); ++k) {
        const ElfRelocation relocation = RelocationAt(section, k);
        is_table = relocation.info == kR386Relative && relocation.offset == abs32[k];
    }
    const uint64_t end_offset = section.offset + section.size;
    if (!is_table)
        return AppendFileRange(section.offset, end_offset, program);
    // With 3 absolute references and 5 entries at offset 0x100, the instruction stands for the
    // first 24 bytes, and the other two entries go out as plain bytes from 0x118 on.
    return program->AppendElfRelocs() &&
           AppendFileRange(section.offset + abs32.size() * Elf32Layout::kRelocationSize, end_offset,
                           program);
}

bool DisassemblerElf32X86::FindRel32InSection(const ElfSection& section)
{
    return ScanX86RelativeOperands(section, false);
}

} // namespace binpatch
