#ifndef BINPATCH_DISASSEMBLER_ELF_H
#define BINPATCH_DISASSEMBLER_ELF_H

#include <cstdint>
#include <memory>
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
    // One relative branch found in a code section.
    class TypedRVA {
    public:
        explicit TypedRVA(uint32_t rva) : rva_(rva) {}
        virtual ~TypedRVA() = default;
        TypedRVA(const TypedRVA&) = delete;
        TypedRVA& operator=(const TypedRVA&) = delete;

        // Reads the branch at op and stores its relative target.
        virtual bool ComputeTarget(const uint8_t* op) = 0;
        virtual bool AppendToProgram(DisassembledProgram* program, uint32_t target_rva) = 0;
        virtual uint16_t OpSize() const = 0;

        uint32_t rva() const { return rva_; }
        uint32_t relative_target() const { return relative_target_; }
        void set_relative_target(uint32_t target) { relative_target_ = target; }
        uint64_t file_offset() const { return file_offset_; }
        void set_file_offset(uint64_t offset) { file_offset_ = offset; }

    private:
        uint32_t rva_;
        uint32_t relative_target_ = 0;
        uint64_t file_offset_ = ~uint64_t(0);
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
    // A 4-byte x86 operand relative to the end of the operand.
    class TypedRVAOperand : public TypedRVA {
    public:
        using TypedRVA::TypedRVA;
        bool ComputeTarget(const uint8_t* op) override;
        bool AppendToProgram(DisassembledProgram* program, uint32_t target_rva) override;
        uint16_t OpSize() const override { return 4; }
    };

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
    // tells whether it did; takes ownership either way.
    bool KeepIfLoaded(std::unique_ptr<TypedRVA> record);

    // Scans a section for 4-byte relative operands. operand_at(p, left) gives
    // the distance from p to the operand of an instruction starting at p with
    // left bytes left in the section, or 0 when there is none; it is asked
    // only where may_start(*p) holds (it must give 0 everywhere else).
    template <class Record, class MayStart, class OperandAt>
    bool ScanRelativeOperands(const ElfSection& section, MayStart may_start, OperandAt operand_at);

    const std::vector<uint32_t>& abs32_locations() const { return abs32_locations_; }

private:
    bool CollectAbs32();
    bool CollectRel32();
    bool MapLocationsToFiles(std::vector<uint64_t>* abs32_offsets);
    bool WalkSections(const std::vector<uint64_t>& abs32_offsets, DisassembledProgram* program);
    bool EmitCode(const ElfSection& section, const std::vector<uint64_t>& abs32_offsets,
                  size_t* abs32_cursor, size_t* rel32_cursor, DisassembledProgram* program);
    bool IsInCollectedSection(uint64_t offset) const;

    const uint8_t* header_ = nullptr;
    const uint8_t* section_headers_ = nullptr;
    uint16_t section_count_ = 0;
    const uint8_t* program_headers_ = nullptr;
    uint16_t segment_count_ = 0;
    // The program headers, read once by CheckHeader: every branch candidate
    // and every reference looks its address up in them.
    std::vector<ElfSegment> segments_;
    std::vector<uint32_t> abs32_locations_;
    std::vector<std::unique_ptr<TypedRVA>> rel32_locations_;
};

extern template class DisassemblerElf<Elf32Layout>;
extern template class DisassemblerElf<Elf64Layout>;

template <class Layout>
template <class Record, class MayStart, class OperandAt>
bool DisassemblerElf<Layout>::ScanRelativeOperands(const ElfSection& section, MayStart may_start,
                                                   OperandAt operand_at)
{
    const uint8_t* bytes = SectionBytes(section);
    if (!bytes)
        return section.size == 0;
    // Which first bytes may start an operand, looked up instead of tested:
    // the scan passes over most bytes.
    bool starts[256];
    for (unsigned b = 0; b < 256; ++b)
        starts[b] = may_start(static_cast<uint8_t>(b));
    uint64_t p = 0;
    while (p < section.size) {
        if (!starts[bytes[p]]) {
            ++p;
            continue;
        }
        const uint64_t left = section.size - p;
        const uint64_t distance = operand_at(bytes + p, left);
        if (distance != 0 && distance + 4 <= left) {
            const uint64_t operand = p + distance;
            const uint32_t rva = RvaOf(section, section.offset + operand);
            // Most candidates point nowhere: try the target on a record of
            // the stack, and allocate one only for a branch that is kept.
            Record probe(rva);
            probe.ComputeTarget(bytes + operand);
            if (IsLoadedRva(probe.rva() + probe.relative_target())) {
                std::unique_ptr<TypedRVA> record(new Record(rva));
                record->ComputeTarget(bytes + operand);
                rel32_locations_.push_back(std::move(record));
                p = operand + 4;
                continue;
            }
        }
        p += 1;
    }
    return true;
}

} // namespace binpatch

#endif
