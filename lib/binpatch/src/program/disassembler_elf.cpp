#include "disassembler_elf.h"

#include <algorithm>

#include "disassembled_program.h"
#include "loglinestream.h"

namespace binpatch {

namespace {

// Header fields at the same place in both layouts.
constexpr size_t kElfTypeOffset = 16;
constexpr size_t kElfMachineOffset = 18;
constexpr size_t kElfVersionOffset = 20;

bool Contains(const ElfSection& section, uint64_t offset)
{
    return offset >= section.offset && offset - section.offset < section.size;
}

} // namespace

template <class Layout>
bool DisassemblerElf<Layout>::TypedRVAOperand::ComputeTarget(const uint8_t* op)
{
    this->set_relative_target(ReadLittleEndian32(op) + 4);
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::TypedRVAOperand::AppendToProgram(DisassembledProgram* program,
                                                               uint32_t target_rva)
{
    AddressLabel* label = program->GetOrAddRel32Label(target_rva);
    return label && program->AppendRel32(label);
}

template <class Layout>
DisassemblerElf<Layout>::DisassemblerElf(const void* start, size_t length)
    : Disassembler(start, length)
{
}

template <class Layout>
DisassemblerElf<Layout>::~DisassemblerElf() = default;

template <class Layout>
bool DisassemblerElf<Layout>::CheckHeader()
{
    if (length() < Layout::kHeaderSize)
        return MarkBad("Too small");
    const uint8_t* header = start();
    if (ReadLittleEndian32(header) != kElfMagic)
        return MarkBad("No Magic Number");
    if ((ReadLittleEndian16(header + kElfTypeOffset) & ~1u) != kElfTypeExecutable)
        return MarkBad("Not an executable file or shared library");
    if (ReadLittleEndian16(header + kElfMachineOffset) != MachineId())
        return MarkBad("Not a supported architecture");
    if (ReadLittleEndian32(header + kElfVersionOffset) != 1)
        return MarkBad("Unknown file version");
    if (Layout::SectionHeaderEntrySize(header) != Layout::kSectionHeaderSize)
        return MarkBad("Unexpected section header size");

    // Every table and every range of file bytes that a header names must lie
    // inside the image; all sums are taken in 64 bits.
    const uint64_t shoff = Layout::SectionHeaderOffset(header);
    const uint16_t shnum = Layout::SectionHeaderCount(header);
    const uint64_t section_table_size = uint64_t(shnum) * Layout::kSectionHeaderSize;
    if (shoff >= length())
        return MarkBad("Out of bounds section header table offset");
    if (!IsInImage(shoff, section_table_size))
        return MarkBad("Out of bounds section header table");
    const uint64_t phoff = Layout::ProgramHeaderOffset(header);
    const uint16_t phnum = Layout::ProgramHeaderCount(header);
    const uint64_t program_table_size = uint64_t(phnum) * Layout::kProgramHeaderSize;
    if (phoff >= length())
        return MarkBad("Out of bounds program header table offset");
    if (!IsInImage(phoff, program_table_size))
        return MarkBad("Out of bounds program header table");

    header_ = header;
    section_headers_ = PointerAt(shoff, section_table_size);
    section_count_ = shnum;
    program_headers_ = PointerAt(phoff, program_table_size);
    segment_count_ = phnum;

    // The header counts as part of the image even when no table lies behind it.
    uint64_t image_length = std::max<uint64_t>(
        Layout::kHeaderSize, std::max(shoff + section_table_size, phoff + program_table_size));
    for (uint16_t i = 0; i < section_count_; ++i) {
        const ElfSection section = SectionAt(i);
        if (section.type == kElfSectionNobits)
            continue;
        if (!IsInImage(section.offset, section.size))
            return MarkBad("Out of bounds section");
        image_length = std::max(image_length, section.offset + section.size);
    }
    segments_.clear();
    segments_.reserve(segment_count_);
    for (uint16_t i = 0; i < segment_count_; ++i) {
        const ElfSegment segment = SegmentAt(i);
        if (!IsInImage(segment.offset, segment.filesz))
            return MarkBad("Out of bounds segment");
        image_length = std::max(image_length, segment.offset + segment.filesz);
        segments_.push_back(segment);
    }
    LimitLength(static_cast<size_t>(image_length));
    return MarkGood();
}

template <class Layout>
ElfSection DisassemblerElf<Layout>::SectionAt(uint16_t index) const
{
    return Layout::Section(section_headers_ + size_t(index) * Layout::kSectionHeaderSize);
}

template <class Layout>
ElfSegment DisassemblerElf<Layout>::SegmentAt(uint16_t index) const
{
    return Layout::Segment(program_headers_ + size_t(index) * Layout::kProgramHeaderSize);
}

template <class Layout>
bool DisassemblerElf<Layout>::IsLoadedRva(uint32_t rva) const
{
    for (const ElfSegment& segment : segments_) {
        if (segment.type == kElfSegmentLoad && segment.vaddr <= rva &&
            rva - segment.vaddr < segment.memsz)
            return true;
    }
    return false;
}

template <class Layout>
bool DisassemblerElf<Layout>::RvaToFileOffset(uint32_t rva, uint64_t* offset) const
{
    for (const ElfSegment& segment : segments_) {
        if (segment.vaddr <= rva && rva - segment.vaddr < segment.memsz &&
            rva - segment.vaddr < segment.filesz) {
            *offset = segment.offset + (rva - segment.vaddr);
            return true;
        }
    }
    return false;
}

template <class Layout>
bool DisassemblerElf<Layout>::AppendFileRange(uint64_t start_offset, uint64_t end_offset,
                                              DisassembledProgram* program) const
{
    if (start_offset >= end_offset)
        return true;
    const uint64_t count = end_offset - start_offset;
    const uint8_t* bytes = PointerAt(start_offset, count);
    if (!bytes || count > UINT32_MAX)
        return false;
    return program->AppendBytes(bytes, static_cast<uint32_t>(count));
}

template <class Layout>
const uint8_t* DisassemblerElf<Layout>::SectionBytes(const ElfSection& section) const
{
    if (section.type == kElfSectionNobits || section.size == 0)
        return nullptr;
    return PointerAt(section.offset, section.size);
}

template <class Layout>
bool DisassemblerElf<Layout>::RelocationCount(const ElfSection& section, uint64_t* count) const
{
    if (section.size == 0) {
        *count = 0;
        return true;
    }
    if (section.entsize < Layout::kRelocationSize || !SectionBytes(section))
        return false;
    *count = section.size / section.entsize;
    return true;
}

template <class Layout>
ElfRelocation DisassemblerElf<Layout>::RelocationAt(const ElfSection& section, uint64_t index) const
{
    // Callers keep index below RelocationCount, so the entry lies in the section.
    return Layout::Relocation(SectionBytes(section) + index * section.entsize);
}

template <class Layout>
bool DisassemblerElf<Layout>::KeepIfLoaded(std::unique_ptr<TypedRVA> record)
{
    if (!IsLoadedRva(record->rva() + record->relative_target()))
        return false;
    rel32_locations_.push_back(std::move(record));
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::IsInCollectedSection(uint64_t offset) const
{
    for (uint16_t i = 0; i < section_count_; ++i) {
        const ElfSection section = SectionAt(i);
        if ((section.type == kElfSectionProgbits || section.type == kElfSectionRel) &&
            Contains(section, offset))
            return true;
    }
    return false;
}

template <class Layout>
bool DisassemblerElf<Layout>::CollectAbs32()
{
    abs32_locations_.clear();
    for (uint16_t i = 0; i < section_count_; ++i) {
        const ElfSection section = SectionAt(i);
        if (section.type != kElfSectionRel)
            continue;
        uint64_t count = 0;
        if (!RelocationCount(section, &count))
            return MarkBad("Bad relocation entry size");
        for (uint64_t k = 0; k < count; ++k) {
            uint32_t rva = 0;
            uint64_t offset = 0;
            if (ConvertRelocation(RelocationAt(section, k), &rva) && RvaToFileOffset(rva, &offset) &&
                IsInCollectedSection(offset))
                abs32_locations_.push_back(rva);
        }
    }
    std::sort(abs32_locations_.begin(), abs32_locations_.end());
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::CollectRel32()
{
    rel32_locations_.clear();
    for (uint16_t i = 0; i < section_count_; ++i) {
        const ElfSection section = SectionAt(i);
        if (section.type == kElfSectionProgbits && !FindRel32InSection(section))
            return MarkBad("Bad branch in code section");
    }
    const auto byRva = [](const std::unique_ptr<TypedRVA>& a, const std::unique_ptr<TypedRVA>& b) {
        return a->rva() < b->rva();
    };
    // Sections usually come in address order, so the branches are found
    // sorted already; only strictly ascending addresses skip the sort, which
    // keeps the order of equal ones exactly as the sort leaves it.
    const bool ascending = std::adjacent_find(rel32_locations_.begin(), rel32_locations_.end(),
                                              [&](const std::unique_ptr<TypedRVA>& a,
                                                  const std::unique_ptr<TypedRVA>& b) { return !byRva(a, b); })
        == rel32_locations_.end();
    if (!ascending)
        std::sort(rel32_locations_.begin(), rel32_locations_.end(), byRva);
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::MapLocationsToFiles(std::vector<uint64_t>* abs32_offsets)
{
    abs32_offsets->clear();
    abs32_offsets->reserve(abs32_locations_.size());
    for (uint32_t rva : abs32_locations_) {
        uint64_t offset = 0;
        if (!RvaToFileOffset(rva, &offset))
            return MarkBad("Unmapped absolute reference");
        abs32_offsets->push_back(offset);
    }
    for (const std::unique_ptr<TypedRVA>& record : rel32_locations_) {
        uint64_t offset = 0;
        if (!RvaToFileOffset(record->rva(), &offset))
            return MarkBad("Unmapped relative reference");
        record->set_file_offset(offset);
    }
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::EmitCode(const ElfSection& section,
                                       const std::vector<uint64_t>& abs32_offsets,
                                       size_t* abs32_cursor, size_t* rel32_cursor,
                                       DisassembledProgram* program)
{
    if (!program->AppendOrigin(static_cast<uint32_t>(section.addr)))
        return false;
    const uint64_t end_offset = section.offset + section.size;
    size_t& ac = *abs32_cursor;
    size_t& rc = *rel32_cursor;
    uint64_t p = section.offset;
    while (p < end_offset) {
        if (ac < abs32_offsets.size() && abs32_offsets[ac] < p)
            return MarkBad("Overlapping references");
        while (rc < rel32_locations_.size() && rel32_locations_[rc]->file_offset() < p)
            ++rc;
        uint64_t next = end_offset;
        if (ac < abs32_offsets.size() && abs32_offsets[ac] < next)
            next = abs32_offsets[ac];
        if (rc < rel32_locations_.size() && next > rel32_locations_[rc]->file_offset() + 3)
            next = rel32_locations_[rc]->file_offset();

        if (next > p) {
            if (!AppendFileRange(p, next, program))
                return false;
            p = next;
        } else if (ac < abs32_offsets.size() && p == abs32_offsets[ac]) {
            if (end_offset - p < 4)
                return MarkBad("Absolute reference crosses the section end");
            AddressLabel* label = program->GetOrAddAbs32Label(ReadLittleEndian32(start() + p));
            if (!label || !program->AppendAbs32(label))
                return false;
            ++ac;
            p += 4;
        } else {
            if (rc >= rel32_locations_.size() || rel32_locations_[rc]->file_offset() != p)
                return MarkBad("Overlapping references");
            TypedRVA& record = *rel32_locations_[rc];
            if (end_offset - p < record.OpSize())
                return MarkBad("Relative reference crosses the section end");
            if (!record.AppendToProgram(program, RvaOf(section, p) + record.relative_target()))
                return false;
            p += record.OpSize();
        }
    }
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::WalkSections(const std::vector<uint64_t>& abs32_offsets,
                                           DisassembledProgram* program)
{
    uint64_t current = 0;
    size_t abs32_cursor = 0;
    size_t rel32_cursor = 0;
    for (uint16_t i = 0; i < section_count_; ++i) {
        const ElfSection section = SectionAt(i);
        if (!AppendFileRange(current, section.offset, program))
            return MarkBad("Out of bounds section");
        current = section.offset;
        switch (section.type) {
        case kElfSectionProgbits:
            if (!EmitCode(section, abs32_offsets, &abs32_cursor, &rel32_cursor, program))
                return false;
            current = section.offset + section.size;
            break;
        case kElfSectionRel:
            if (!ReadRelocationSection(section, program))
                return false;
            current = section.offset + section.size;
            break;
        case kElfSectionNobits:
        case kElfSectionInitArray:
        case kElfSectionFiniArray:
            while (abs32_cursor < abs32_offsets.size() &&
                   Contains(section, abs32_offsets[abs32_cursor])) {
                LogLineStream(LogLevel_DEBUG)
                    << "Skipping relocation entry for unsupported section: " << section.type;
                ++abs32_cursor;
            }
            break;
        default:
            if (abs32_cursor < abs32_offsets.size() && Contains(section, abs32_offsets[abs32_cursor]))
                LogLineStream(LogLevel_DEBUG)
                    << "Relocation address in unrecognized ELF section: " << section.type;
            break;
        }
    }
    if (!AppendFileRange(current, length(), program))
        return false;
    return abs32_cursor == abs32_offsets.size() || MarkBad("Unused absolute reference");
}

template <class Layout>
bool DisassemblerElf<Layout>::DisassembleInto(DisassembledProgram* program)
{
    if (failure_reason())
        return false;
    program->set_image_base(0);
    std::vector<uint64_t> abs32_offsets;
    if (!CollectAbs32() || !CollectRel32() || !MapLocationsToFiles(&abs32_offsets) ||
        !WalkSections(abs32_offsets, program))
        return false;
    program->NumberLabelsInOrder();
    return true;
}

template class DisassemblerElf<Elf32Layout>;
template class DisassemblerElf<Elf64Layout>;

} // namespace binpatch
