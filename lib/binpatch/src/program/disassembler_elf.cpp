/*
 * Splits a 32-bit or 64-bit ELF image into literal bytes, relocation sections and references.
 * CheckHeader must succeed first: it bounds the tables, keeps the segments and indexes them for
 * address lookups. DisassembleInto then collects absolute references from relocation sections and
 * relative ones from code, makes sure each has a file offset, and walks the sections in table
 * order. The walk shares one cursor per reference list across all sections, so both lists have to
 * be sorted. Machine-specific steps, such as finding branches or converting relocations, are left
 * to subclasses.
 */
#include "disassembler_elf.h"

#include <algorithm>
#include <new>

#include "disassembled_program.h"
#include "loglinestream.h"
#include "x86_operand.h"

namespace binpatch {

namespace {

// Header fields at the same place in both layouts.
constexpr size_t kElfTypeOffset = 16;
constexpr size_t kElfMachineOffset = 18;
constexpr size_t kElfVersionOffset = 20;

bool Contains(const ElfSection& section, uint64_t offset)
{
    // Subtracting instead of adding offset and size avoids overflow. A section at 0x100 of size
    // 0x100 holds 0x1FF but not 0x200.
    return offset >= section.offset && offset - section.offset < section.size;
}

} // namespace

template <class Layout>
bool DisassemblerElf<Layout>::AppendRel32ToProgram(size_t, uint32_t target_rva,
                                                   DisassembledProgram* program)
{
    // This default and the size of 4 from Rel32OpSize belong together: EmitCode skips as many
    // bytes as Rel32OpSize says, so a subclass with other branch forms has to keep both in step.
    return program->AppendRel32To(target_rva);
}

template <class Layout>
uint16_t DisassemblerElf<Layout>::Rel32OpSize(size_t) const
{
    return 4;
}

// Nothing to do here, as this class keeps no data beside the list. Element k of the argument is
// the former position of the branch now at k, and a subclass with parallel lists must move them
// the same way.
template <class Layout>
void DisassemblerElf<Layout>::ReorderRel32Extras(const std::vector<size_t>&)
{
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
    // Clearing the lowest bit lets one comparison accept both executables (type 2) and shared
    // libraries (type 3).
    if ((ReadLittleEndian16(header + kElfTypeOffset) & ~1u) != kElfTypeExecutable)
        return MarkBad("Not an executable file or shared library");
    if (ReadLittleEndian16(header + kElfMachineOffset) != MachineId())
        return MarkBad("Not a supported architecture");
    if (ReadLittleEndian32(header + kElfVersionOffset) != 1)
        return MarkBad("Unknown file version");
    // SectionAt steps through the table by this fixed size, so a header that states another would
    // be read at wrong places.
    if (Layout::SectionHeaderEntrySize(header) != Layout::kSectionHeaderSize)
        return MarkBad("Unexpected section header size");

    // Every table and every range of file bytes that a header names must lie
    // inside the image; all sums are taken in 64 bits.
    const uint64_t shoff = Layout::SectionHeaderOffset(header);
    const uint16_t shnum = Layout::SectionHeaderCount(header);
    const uint64_t section_table_size = uint64_t(shnum) * Layout::kSectionHeaderSize;
    // Tested apart from the table's extent: an offset equal to the length is refused even with no
    // entries, although IsInImage would accept an empty range there.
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

    // The members are set only once both tables are known to lie in the image; SectionAt and
    // SegmentAt do no checks of their own.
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
        // Such a section takes no room in the file, so its offset and size say nothing about the
        // image length.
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
        // Only the part stored in the file has to fit; memsz may be larger, for memory that is
        // filled with zeros.
        if (!IsInImage(segment.offset, segment.filesz))
            return MarkBad("Out of bounds segment");
        image_length = std::max(image_length, segment.offset + segment.filesz);
        segments_.push_back(segment);
    }
    IndexSegments();
    // Cuts off whatever lies behind the last named range. With tables ending at 0x900 and the last
    // section at 0x1200, a file of 0x2000 bytes gets length 0x1200. It comes last because the
    // checks above measure against the full length.
    LimitLength(static_cast<size_t>(image_length));
    return MarkGood();
}

template <class Layout>
ElfSection DisassemblerElf<Layout>::SectionAt(uint16_t index) const
{
    // Decodes the header afresh on each call, so index must be below section_count_ and loops
    // should hold on to the result.
    return Layout::Section(section_headers_ + size_t(index) * Layout::kSectionHeaderSize);
}

template <class Layout>
ElfSegment DisassemblerElf<Layout>::SegmentAt(uint16_t index) const
{
    return Layout::Segment(program_headers_ + size_t(index) * Layout::kProgramHeaderSize);
}

namespace {

// The addresses [vaddr, vaddr + size) that a 32-bit RVA can take, as
// [first, second); empty when none.
std::pair<uint64_t, uint64_t> RvaRange(uint64_t vaddr, uint64_t size)
{
    const uint64_t limit = uint64_t(1) << 32;
    if (vaddr >= limit)
        return {0, 0};
    // Comparing size with the room left avoids overflow in the sum: vaddr 0xFFFFF000 with size
    // 0x2000 gives [0xFFFFF000, 0x100000000).
    return {vaddr, size > limit - vaddr ? limit : vaddr + size};
}

} // namespace

template <class Layout>
void DisassemblerElf<Layout>::IndexSegments()
{
    // Prepares two lookups: merged loadable ranges by memory size for IsLoadedRva, and for
    // RvaToFileOffset a flag for each segment whose file-backed range may be cached.
    loaded_ranges_.clear();
    std::vector<std::pair<uint64_t, uint64_t>> mapped;
    for (const ElfSegment& segment : segments_) {
        const auto loaded = RvaRange(segment.vaddr, segment.memsz);
        if (segment.type == kElfSegmentLoad && loaded.first < loaded.second)
            loaded_ranges_.push_back(loaded);
        mapped.push_back(RvaRange(segment.vaddr, std::min(segment.memsz, segment.filesz)));
    }
    std::sort(loaded_ranges_.begin(), loaded_ranges_.end());
    size_t merged = 0;
    for (const auto& range : loaded_ranges_) {
        // Ranges that overlap or just touch become one: [0x1000, 0x2000), [0x2000, 0x3000) and
        // [0x5000, 0x6000) end up as two. merged never runs ahead of the range being read, so the
        // list can be rewritten in place.
        if (merged > 0 && range.first <= loaded_ranges_[merged - 1].second)
            loaded_ranges_[merged - 1].second = std::max(loaded_ranges_[merged - 1].second, range.second);
        else
            loaded_ranges_[merged++] = range;
    }
    loaded_ranges_.resize(merged);
    // With no loadable range both bounds are 0, and IsLoadedRva then refuses every address.
    loaded_low_ = merged > 0 ? loaded_ranges_.front().first : 0;
    loaded_high_ = merged > 0 ? loaded_ranges_.back().second : 0;

    // Pairs of segments are compared only for a usual number of segments;
    // with more, every lookup asks the segments in order.
    constexpr size_t kMostComparedSegments = 64;
    // Past the limit all flags stay false, so nothing is cached and lookups give the same answers,
    // only more slowly.
    maps_first_.assign(segments_.size(), false);
    for (size_t i = 0; i < mapped.size() && mapped.size() <= kMostComparedSegments; ++i) {
        bool first = mapped[i].first < mapped[i].second;
        for (size_t j = 0; first && j < i; ++j) {
            // Two half-open ranges overlap when each starts before the other ends. An overlap with
            // an earlier segment clears the flag, because the earlier one answers for the shared
            // addresses.
            if (mapped[j].first < mapped[j].second && mapped[j].first < mapped[i].second &&
                mapped[i].first < mapped[j].second)
                first = false;
        }
        maps_first_[i] = first;
    }
    // An empty range matches no address, so offsets remembered from earlier segments cannot be
    // used.
    cached_low_ = 0;
    cached_high_ = 0;
}

template <class Layout>
bool DisassemblerElf<Layout>::IsLoadedRva(uint32_t rva) const
{
    if (rva < loaded_low_ || rva >= loaded_high_)
        return false;
    // With a single range the two bounds are the range itself, so the test above has already
    // decided.
    if (loaded_ranges_.size() == 1)
        return true;
    // The last range that starts at or below rva.
    const auto after = std::upper_bound(loaded_ranges_.begin(), loaded_ranges_.end(),
                                        std::make_pair(uint64_t(rva), UINT64_MAX));
    // For ranges [0x1000, 0x3000) and [0x5000, 0x6000), address 0x4000 finds the first as the last
    // one starting below it, and its end 0x3000 rules the address out.
    return after != loaded_ranges_.begin() && rva < (after - 1)->second;
}

template <class Layout>
bool DisassemblerElf<Layout>::RvaToFileOffset(uint32_t rva, uint64_t* offset) const
{
    // References tend to come in runs within one segment, so the last usable range is tried first.
    // The cache is updated even though the method is const.
    if (rva >= cached_low_ && rva < cached_high_) {
        *offset = cached_offset_ + (rva - cached_low_);
        return true;
    }
    for (size_t i = 0; i < segments_.size(); ++i) {
        const ElfSegment& segment = segments_[i];
        // The first segment in table order that holds the address in both memory and file wins.
        // With vaddr 0x8000 and offset 0x200, address 0x8010 maps to 0x210. When none does,
        // *offset is left untouched, which Rel32FileOffset relies on.
        if (segment.vaddr <= rva && rva - segment.vaddr < segment.memsz &&
            rva - segment.vaddr < segment.filesz) {
            *offset = segment.offset + (rva - segment.vaddr);
            // Caching the range of a segment that overlaps an earlier one would give the wrong
            // offset for the shared addresses.
            if (maps_first_[i]) {
                const auto range = RvaRange(segment.vaddr, std::min(segment.memsz, segment.filesz));
                cached_low_ = range.first;
                cached_high_ = range.second;
                cached_offset_ = segment.offset;
            }
            return true;
        }
    }
    return false;
}

template <class Layout>
bool DisassemblerElf<Layout>::AppendFileRange(uint64_t start_offset, uint64_t end_offset,
                                              DisassembledProgram* program) const
{
    // An empty or reversed range is a success that appends nothing, so callers need no test for
    // sections that follow each other without a gap.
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
    // Null means there are no file bytes to read; callers that accept an empty section have to
    // test the size themselves.
    if (section.type == kElfSectionNobits || section.size == 0)
        return nullptr;
    return PointerAt(section.offset, section.size);
}

template <class Layout>
bool DisassemblerElf<Layout>::RelocationCount(const ElfSection& section, uint64_t* count) const
{
    // Comes before the entry size test, so an empty section passes even with an entry size of 0.
    if (section.size == 0) {
        *count = 0;
        return true;
    }
    // Also keeps the division below from dividing by zero. A partial entry at the end is not
    // counted: 20 bytes with entries of 8 give 2.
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
bool DisassemblerElf<Layout>::KeepIfLoaded(const TypedRVA& record)
{
    // Checks the target, not the place of the branch. The sum is taken as a 32-bit address, so a
    // negative distance wraps to a lower one.
    if (!IsLoadedRva(record.rva + record.relative_target))
        return false;
    rel32_locations_.push_back(record);
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::ScanX86RelativeOperands(const ElfSection& section, bool x64)
{
    const uint8_t* bytes = SectionBytes(section);
    if (!bytes)
        return section.size == 0;
    const uint64_t size = section.size;
    // Positions below next lie inside an operand already taken.
    uint64_t next = 0;
    const auto try_at = [&](uint64_t p) {
        const uint64_t left = size - p;
        const uint64_t distance = FindX86RelativeOperand(bytes + p, left, x64).distance;
        // Distance 0 means no operand was found; the other test demands that all four operand
        // bytes lie inside the section.
        if (distance == 0 || distance + 4 > left)
            return;
        const uint64_t operand = p + distance;
        // The operand counts from the byte after itself, so 4 is added once here and the target is
        // simply rva plus relative_target.
        const TypedRVA record{RvaOf(section, section.offset + operand),
                              ReadLittleEndian32(bytes + operand) + 4};
        // Most candidates point outside every loadable segment.
        const uint32_t target = record.rva + record.relative_target;
        if (target < loaded_low_ || target >= loaded_high_)
            return;
        // Only a kept operand moves next; after a refused one the scan goes on at the following
        // byte. A candidate at 0x10 with distance 1 takes 0x11 to 0x14 and sets next to 0x15.
        if (KeepIfLoaded(record))
            next = operand + 4;
    };
    uint64_t p = 0;
#if defined(__SSE2__)
    // Sixteen positions at a time (each block also reads the two bytes
    // behind it); only positions that may start an operand are looked at.
    for (; size - p >= 18; p += 16) {
        // Each round clears the lowest set bit, so positions come in ascending order. next is
        // compared again for each, because try_at may have moved it within the block.
        for (unsigned mask = X86OperandCandidates16(bytes + p, x64); mask != 0; mask &= mask - 1) {
            const uint64_t at = p + static_cast<uint64_t>(__builtin_ctz(mask));
            if (at >= next)
                try_at(at);
        }
    }
#endif
    // Handles the tail the blocks leave over, or the whole section without SSE2. next carries
    // over, so an operand taken near the end of the last block is still skipped.
    for (; p < size; ++p) {
        if (p >= next && MayStartX86RelativeOperand(bytes[p], x64))
            try_at(p);
    }
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::IsInCollectedSection(uint64_t offset) const
{
    for (uint16_t i = 0; i < section_count_; ++i) {
        const ElfSection section = SectionAt(i);
        // Relocated addresses in other sections, such as an init array, are not collected, and
        // their bytes stay literal.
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
    // EmitCode moves through this list with a cursor that only goes forward. Duplicates are kept
    // and make it fail: after one at offset 0x500 the position is 0x504, and the second lies
    // behind it.
    std::sort(abs32_locations_.begin(), abs32_locations_.end());
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::CollectRel32()
{
    rel32_locations_.clear();
    // Room for what code usually holds, one branch per 32 bytes of the
    // image, so that the list is not copied as it grows; it grows past that
    // as needed. Room that cannot be had is no error.
    try {
        rel32_locations_.reserve(length() / 32);
    } catch (const std::bad_alloc&) {
    }
    for (uint16_t i = 0; i < section_count_; ++i) {
        const ElfSection section = SectionAt(i);
        if (section.type == kElfSectionProgbits && !FindRel32InSection(section))
            return MarkBad("Bad branch in code section");
    }
    const auto byRva = [](const TypedRVA& a, const TypedRVA& b) { return a.rva < b.rva; };
    // Sections usually come in address order, so the branches are found
    // sorted already; only strictly ascending addresses skip the sort, which
    // keeps the order of equal ones exactly as the sort leaves it.
    const bool ascending = std::adjacent_find(rel32_locations_.begin(), rel32_locations_.end(),
                                              [&](const TypedRVA& a, const TypedRVA& b) { return !byRva(a, b); })
        == rel32_locations_.end();
    // Addresses 10, 20, 20 do not count as ascending, since the equal pair breaks the strict
    // order.
    if (!ascending) {
        // The positions are sorted, so what a subclass keeps beside the list
        // follows the same order.
        std::vector<size_t> order(rel32_locations_.size());
        for (size_t k = 0; k < order.size(); ++k)
            order[k] = k;
        // Sorts positions instead of records: addresses 30, 10, 20 give the order 1, 2, 0, which
        // is then applied to the list and handed to the subclass.
        std::sort(order.begin(), order.end(), [this](size_t a, size_t b) {
            return rel32_locations_[a].rva < rel32_locations_[b].rva;
        });
        std::vector<TypedRVA> sorted;
        sorted.reserve(order.size());
        for (size_t k : order)
            sorted.push_back(rel32_locations_[k]);
        rel32_locations_.swap(sorted);
        ReorderRel32Extras(order);
    }
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::MapLocationsToFiles(std::vector<uint64_t>* abs32_offsets)
{
    abs32_offsets->clear();
    abs32_offsets->reserve(abs32_locations_.size());
    for (uint32_t rva : abs32_locations_) {
        uint64_t offset = 0;
        // Each offset stands at the same index as its address, so one cursor can serve for both.
        if (!RvaToFileOffset(rva, &offset))
            return MarkBad("Unmapped absolute reference");
        abs32_offsets->push_back(offset);
    }
    // The branches' offsets are looked up again as the walk reaches them;
    // here it is only made sure that each has one.
    for (const TypedRVA& record : rel32_locations_) {
        uint64_t offset = 0;
        if (!RvaToFileOffset(record.rva, &offset))
            return MarkBad("Unmapped relative reference");
    }
    return true;
}

template <class Layout>
uint64_t DisassemblerElf<Layout>::Rel32FileOffset(size_t index) const
{
    // Stays at the highest value if the lookup fails. MapLocationsToFiles has refused such
    // branches before the walk begins.
    uint64_t offset = ~uint64_t(0);
    RvaToFileOffset(rel32_locations_[index].rva, &offset);
    return offset;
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
    const size_t rel32_count = rel32_locations_.size();
    // The file offset of the branch at the cursor.
    uint64_t rc_offset = rc < rel32_count ? Rel32FileOffset(rc) : 0;
    // Each round appends plain bytes up to the nearest reference, or the reference at p. For a
    // section at 0x100 of size 0x20 with an absolute reference at 0x108 and a four-byte branch at
    // 0x110, the pieces are 8 bytes, the reference, 4 bytes, the branch and 12 bytes.
    uint64_t p = section.offset;
    while (p < end_offset) {
        if (ac < abs32_offsets.size() && abs32_offsets[ac] < p)
            return MarkBad("Overlapping references");
        // Drops branches the position has passed, including the one just appended and those
        // covered by an absolute reference.
        while (rc < rel32_count && rc_offset < p) {
            if (++rc < rel32_count)
                rc_offset = Rel32FileOffset(rc);
        }
        uint64_t next = end_offset;
        if (ac < abs32_offsets.size() && abs32_offsets[ac] < next)
            next = abs32_offsets[ac];
        // A branch counts only when four bytes lie between its start and next, so an absolute
        // reference wins an overlap. With a branch at 0x110 and an absolute reference at 0x112,
        // 0x112 is not above 0x113, and the branch's first two bytes stay literal.
        if (rc < rel32_count && next > rc_offset + 3)
            next = rc_offset;

        if (next > p) {
            if (!AppendFileRange(p, next, program))
                return false;
            p = next;
        } else if (ac < abs32_offsets.size() && p == abs32_offsets[ac]) {
            if (end_offset - p < 4)
                return MarkBad("Absolute reference crosses the section end");
            // The target is the 32-bit value stored in the file at this place.
            if (!program->AppendAbs32To(ReadLittleEndian32(start() + p)))
                return false;
            ++ac;
            p += 4;
        } else {
            if (rc >= rel32_count || rc_offset != p)
                return MarkBad("Overlapping references");
            const uint16_t op_size = Rel32OpSize(rc);
            if (end_offset - p < op_size)
                return MarkBad("Relative reference crosses the section end");
            if (!AppendRel32ToProgram(rc, RvaOf(section, p) + rel32_locations_[rc].relative_target,
                                      program))
                return false;
            // The cursor is not moved here: the loop at the top of the next round, or of the next
            // section, does it.
            p += op_size;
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
        // current is the first file byte not yet appended. Section types that do not move it
        // further keep their bytes for the next literal range.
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
            // The cursor has to pass these references, or the next code section would find them
            // behind its position and refuse the image.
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
    // Appends what follows the last section handled, up to the length CheckHeader settled on.
    if (!AppendFileRange(current, length(), program))
        return false;
    // A reference left over was never reached by the walk, so the collected list and the sections
    // do not agree.
    return abs32_cursor == abs32_offsets.size() || MarkBad("Unused absolute reference");
}

template <class Layout>
bool DisassemblerElf<Layout>::DisassembleInto(DisassembledProgram* program)
{
    // Set from construction until CheckHeader succeeds, so this refuses an unchecked image as well
    // as a rejected one.
    if (failure_reason())
        return false;
    program->set_image_base(0);
    std::vector<uint64_t> abs32_offsets;
    if (!CollectAbs32() || !CollectRel32() || !MapLocationsToFiles(&abs32_offsets) ||
        !WalkSections(abs32_offsets, program))
        return false;
    // Has to follow the last append, because numbers go by ascending address over the complete set
    // of labels.
    program->NumberLabelsInOrder();
    return true;
}

// The template bodies live in this source file, so code elsewhere can link only against the
// layouts instantiated here.
template class DisassemblerElf<Elf32Layout>;
template class DisassemblerElf<Elf64Layout>;

} // namespace binpatch
