/*
 * Finds relative branches in mixed ARM and Thumb code and writes them, along with the relocation
 * table, into a disassembled program. FindRel32InSection decides the instruction form at each
 * position from the bits alone; a branch with a loaded target goes into the base class's list
 * through KeepIfLoaded and its packed op into arm_branches_. Both lists share one index, which the
 * other hooks rely on, so an entry added, moved or dropped in one must be so in the other.
 * ReadRelocationSection needs the absolute locations collected beforehand, since it matches table
 * entries against them.
 */
#include "disassembler_elf32_arm.h"

#include "disassembled_program.h"

namespace binpatch {

namespace {

// Compared with the whole info field, so a match also means symbol 0.
constexpr uint32_t kRArmRelative = 23;

// The first halfword lands in the upper 16 bits: bytes 00 F0 00 F8 give 0xF000F800.
uint32_t ReadThumbPair(const uint8_t* p)
{
    return (uint32_t(ReadLittleEndian16(p)) << 16) | ReadLittleEndian16(p + 2);
}

} // namespace

bool DisassemblerElf32ARM::AppendRel32ToProgram(size_t index, uint32_t target_rva,
                                                DisassembledProgram* program)
{
    const ArmBranch& branch = arm_branches_[index];
    return program->AppendRel32ArmTo(branch.packed_op, target_rva, branch.op, ArmOpSize(branch.form));
}

uint16_t DisassemblerElf32ARM::Rel32OpSize(size_t index) const
{
    return ArmOpSize(arm_branches_[index].form);
}

void DisassemblerElf32ARM::ReorderRel32Extras(const std::vector<size_t>& order)
{
    // Built apart, since writing in place would overwrite entries still to be read. With order {2,
    // 0, 1}, old entry 2 comes first.
    std::vector<ArmBranch> sorted;
    sorted.reserve(order.size());
    for (size_t k : order)
        sorted.push_back(arm_branches_[k]);
    arm_branches_.swap(sorted);
}

DisassemblerElf32ARM::DisassemblerElf32ARM(const void* start, size_t length)
    : DisassemblerElf32(start, length)
{
}

bool DisassemblerElf32ARM::ConvertRelocation(const ElfRelocation& relocation, uint32_t* rva) const
{
    return IsRelocationOfType(relocation, kRArmRelative, rva);
}

bool DisassemblerElf32ARM::ReadRelocationSection(const ElfSection& section,
                                                 DisassembledProgram* program)
{
    uint64_t count = 0;
    if (!RelocationCount(section, &count))
        return MarkBad("Bad relocation entry size");
    const std::vector<uint32_t>& abs32 = abs32_locations();
    const uint64_t end_offset = section.offset + section.size;
    // Entries are copied and rebuilt 8 bytes at a time; other entry sizes
    // stay plain bytes.
    if (abs32.empty() || section.entsize != Elf32Layout::kRelocationSize)
        return AppendFileRange(section.offset, end_offset, program);

    const uint64_t entry = Elf32Layout::kRelocationSize;
    uint64_t k = 0;
    for (; k < count && RelocationAt(section, k).offset != abs32.front(); ++k) {
        if (!AppendFileRange(section.offset + k * entry, section.offset + (k + 1) * entry, program))
            return false;
    }
    // Stays here if the table ends before every location has matched, so that all entries from
    // this one on are copied as bytes.
    uint64_t stop = k;
    if (abs32.size() <= count) {
        // With 5 entries, 3 locations and the first match at entry 1, entry 0 is already out as
        // bytes, entries 1 to 3 become one instruction, and stop is 4, leaving entry 4 to the
        // final copy.
        for (size_t matched = 0;; ++matched, ++k) {
            if (matched == abs32.size()) {
                if (!program->AppendElfArmRelocs())
                    return false;
                stop = k;
                break;
            }
            if (k >= count) {
                // The section ended first: nothing is left out.
                break;
            }
            const ElfRelocation relocation = RelocationAt(section, k);
            if (relocation.info != kRArmRelative || relocation.offset != abs32[matched]) {
                // The compared entries, this one included, are left out.
                stop = k + 1;
                break;
            }
        }
    }
    return AppendFileRange(section.offset + stop * entry, end_offset, program);
}

bool DisassemblerElf32ARM::FindRel32InSection(const ElfSection& section)
{
    const uint8_t* bytes = SectionBytes(section);
    if (!bytes)
        return section.size == 0;
    const uint64_t end = section.size;
    // The list starts anew with each disassembly: what is kept beside it follows.
    arm_branches_.resize(rel32_locations().size());
    uint64_t p = 0;
    // True at every second halfword, counted from the section start or the end of the last kept
    // branch, because ARM instructions are 4 bytes long while Thumb ones may start at any
    // halfword.
    bool arm_allowed = true;
    while (p < end) {
        uint32_t form = 5;
        const uint16_t h = (p + 2 <= end) ? ReadLittleEndian16(bytes + p) : 0;
        if (p + 3 <= end && (h & 0xF000) == 0xD000)
            form = 0;
        else if (p + 3 <= end && (h & 0xF800) == 0xE000)
            form = 1;
        else if (p + 5 > end) {
            p += 2;
            arm_allowed = !arm_allowed;
            continue;
        } else {
            const uint32_t w = ReadThumbPair(bytes + p);
            if ((w & 0xF8008000u) == 0xF0008000u) {
                // 0xF000F800 has bits of 0x5000 set and gives form 3; 0xF0008000 has none and
                // gives form 4.
                form = (w & 0x5000) ? 3 : 4;
            } else if (arm_allowed) {
                if ((ReadLittleEndian32(bytes + p) & 0x0E000000u) == 0x0A000000u) {
                    form = 2;
                } else {
                    p += 2;
                    arm_allowed = false;
                    continue;
                }
            } else {
                p += 2;
                arm_allowed = true;
                continue;
            }
        }
        uint32_t instruction = 0;
        switch (form) {
        case 0:
        case 1:
            instruction = ReadLittleEndian16(bytes + p);
            break;
        case 2:
            instruction = ReadLittleEndian32(bytes + p);
            break;
        default:
            instruction = ReadThumbPair(bytes + p);
            break;
        }
        const uint32_t rva = RvaOf(section, section.offset + p);
        uint16_t packed_op = 0;
        uint32_t relative_target = 0;
        if (!PackArmBranch(form, instruction, rva, &packed_op, &relative_target))
            return false;
        if (KeepIfLoaded(TypedRVA{rva, relative_target})) {
            arm_branches_.push_back(ArmBranch{bytes + p, packed_op, static_cast<uint8_t>(form)});
            p += ArmOpSize(form);
            arm_allowed = true;
        } else {
            // Only one halfword is skipped, even for a 4-byte form, since a real branch may start
            // in its second half.
            p += 2;
            arm_allowed = !arm_allowed;
        }
    }
    return true;
}

} // namespace binpatch
