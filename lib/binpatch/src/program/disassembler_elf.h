#ifndef BINPATCH_DISASSEMBLER_ELF_H
#define BINPATCH_DISASSEMBLER_ELF_H

#include <cstdint>
#include <utility>
#include <vector>

#include "disassembler.h"
#include "elf_layout.h"

namespace binpatch {

// What the 32-bit and 64-bit ELF disassemblers share: the header check, the
// collection of absolute references from REL sections and of relative
// branches from code sections, and the walk over the file section by section.
// Layout is Elf32Layout or Elf64Layout; DisassemblerElf32 and
// DisassemblerElf64 are the two instances.
template <class Layout>
class DisassemblerElf : public Disassembler {
public:
    // One relative branch found in a code section: the RVA of its operand
    // (x86) or instruction (ARM) and its target relative to that RVA. Kept by
    // value; its file offset is looked up through the program headers when
    // the walk reaches it. A subclass that needs more per branch keeps that
    // beside the list, entry for entry (see the Rel32 hooks below).
    struct TypedRVA {
        uint32_t rva;
        uint32_t relative_target;
    };

    DisassemblerElf(const void* start, size_t length);
    ~DisassemblerElf() override;

    bool CheckHeader() override;
    bool DisassembleInto(DisassembledProgram* program) override;

    virtual uint16_t MachineId() const = 0;
    virtual bool ConvertRelocation(const ElfRelocation& relocation, uint32_t* rva) const = 0;
    virtual bool ReadRelocationSection(const ElfSection& section, DisassembledProgram* program) = 0;
    virtual bool FindRel32InSection(const ElfSection& section) = 0;

protected:
    // Per-branch hooks for subclasses whose branches carry more than a target:
    // the append of branch i of the list, its size in bytes, and the
    // reordering of what the subclass keeps beside the list when the list is
    // sorted (order[k] is the old position of the new entry k). By default a
    // branch is a 4-byte operand relative to its end.
    virtual bool AppendRel32ToProgram(size_t index, uint32_t target_rva, DisassembledProgram* program);
    virtual uint16_t Rel32OpSize(size_t index) const;
    virtual void ReorderRel32Extras(const std::vector<size_t>& order);

    uint16_t SectionCount() const { return section_count_; }
    ElfSection SectionAt(uint16_t index) const;
    uint16_t SegmentCount() const { return segment_count_; }
    ElfSegment SegmentAt(uint16_t index) const;

    // True when a loadable segment covers rva in memory.
    bool IsLoadedRva(uint32_t rva) const;
    // The file offset of rva through the first segment whose file bytes hold it.
    bool RvaToFileOffset(uint32_t rva, uint64_t* offset) const;
    // Appends the bytes [start, end) as one byte run; nothing when start >= end.
    bool AppendFileRange(uint64_t start, uint64_t end, DisassembledProgram* program) const;
    // The bytes of a section, or null when it holds no file bytes inside the image.
    const uint8_t* SectionBytes(const ElfSection& section) const;
    // Entries of a REL section. Refuses (false) an entry size too small to
    // hold one entry, so that neither a division by zero nor a read past an
    // entry can happen.
    bool RelocationCount(const ElfSection& section, uint64_t* count) const;
    ElfRelocation RelocationAt(const ElfSection& section, uint64_t index) const;
    // A relocation of the given type with symbol 0 names the RVA r_offset.
    static bool IsRelocationOfType(const ElfRelocation& relocation, uint64_t type, uint32_t* rva)
    {
        if (relocation.info != type)
            return false;
        *rva = static_cast<uint32_t>(relocation.offset);
        return true;
    }
    // The RVA of a file offset inside a section.
    static uint32_t RvaOf(const ElfSection& section, uint64_t offset)
    {
        return static_cast<uint32_t>(section.addr - section.offset + offset);
    }

    // Keeps a found branch when its target lies in a loadable segment and
    // tells whether it did.
    bool KeepIfLoaded(const TypedRVA& record);

    // Scans a section for the 4-byte relative operands of x86 calls and
    // jumps, and with x64 of the x86-64 memory operands as well
    // (FindX86RelativeOperand), keeping those whose target is loaded.
    bool ScanX86RelativeOperands(const ElfSection& section, bool x64);

    const std::vector<uint32_t>& abs32_locations() const { return abs32_locations_; }
    const std::vector<TypedRVA>& rel32_locations() const { return rel32_locations_; }

private:
    bool CollectAbs32();
    bool CollectRel32();
    bool MapLocationsToFiles(std::vector<uint64_t>* abs32_offsets);
    bool WalkSections(const std::vector<uint64_t>& abs32_offsets, DisassembledProgram* program);
    bool EmitCode(const ElfSection& section, const std::vector<uint64_t>& abs32_offsets,
                  size_t* abs32_cursor, size_t* rel32_cursor, DisassembledProgram* program);
    bool IsInCollectedSection(uint64_t offset) const;
    void IndexSegments();
    // The file offset of branch i of the list (it was checked to have one).
    uint64_t Rel32FileOffset(size_t index) const;

    const uint8_t* header_ = nullptr;
    const uint8_t* section_headers_ = nullptr;
    uint16_t section_count_ = 0;
    const uint8_t* program_headers_ = nullptr;
    uint16_t segment_count_ = 0;
    // The program headers, read once by CheckHeader: every branch candidate
    // and every reference looks its address up in them.
    std::vector<ElfSegment> segments_;
    // The addresses that loadable segments cover, as ascending disjoint
    // ranges [first, second) below 2^32, and their hull: the same answers as
    // asking every loadable segment, with most candidates refused at once.
    std::vector<std::pair<uint64_t, uint64_t>> loaded_ranges_;
    uint64_t loaded_low_ = 0;
    uint64_t loaded_high_ = 0;
    // For each segment, whether no segment before it maps any address it
    // maps to file bytes: then an address that it maps is mapped by it first,
    // and the segment that mapped the last address is tried before all.
    std::vector<bool> maps_first_;
    // The addresses [cached_low_, cached_high_) that such a segment, the one
    // that mapped the last address, maps to the file offsets from
    // cached_offset_ on.
    mutable uint64_t cached_low_ = 0;
    mutable uint64_t cached_high_ = 0;
    mutable uint64_t cached_offset_ = 0;
    std::vector<uint32_t> abs32_locations_;
    std::vector<TypedRVA> rel32_locations_;
};

extern template class DisassemblerElf<Elf32Layout>;
extern template class DisassemblerElf<Elf64Layout>;

} // namespace binpatch

#endif
