/*
 * Supplies the x86-64 steps of ELF disassembly: no relocation is converted, relocation sections go
 * into the program as plain file ranges, and code is scanned for instructions with a 32-bit
 * relative operand.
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
    return ScanRelativeOperands<TypedRVAX64>(section, [](const uint8_t* p, uint64_t left) -> uint64_t {
        uint64_t operand = 0;
        if (left >= 5 && (p[0] == 0xE8 || p[0] == 0xE9))
            operand = 1;
        if (left >= 6) {
            if (p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25))
                operand = 2;
            else if (p[0] == 0x0F && (p[1] & 0xF0) == 0x80 && p[1] != 0x8A && p[1] != 0x8B)
                operand = 2;
        }
        // Masking ModRM with 0xC7 drops the register field and keeps the RIP-relative form: in 48
        // 8D 0D, 0x0D & 0xC7 is 0x05. Seven bytes cover the three before the operand and its own
        // four.
        if (left >= 7 && (p[0] == 0x48 || p[0] == 0x49) && (p[1] == 0x8B || p[1] == 0x8D) &&
            (p[2] & 0xC7) == 0x05)
            operand = 3;
        return operand;
    });
}

} // namespace binpatch
