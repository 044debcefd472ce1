/*
 * Turns a PE image into a program of origins, plain bytes, absolute and relative references and a
 * relocation-table instruction. CheckHeader must accept the image first, as it records the image
 * base, data directories and section table that later steps read. DisassembleInto then takes
 * absolute references from the relocation table, finds relative ones by scanning the .text
 * sections, and walks the sections in file order to emit them. Both reference lists are kept
 * sorted by RVA, because the scan searches the absolute list and emission steps through both with
 * cursors.
 */
#include "disassembler_win32.h"

#include <algorithm>
#include <cstring>

#include "address_ranges.h"
#include "disassembled_program.h"
#include "littleendian.h"
#include "logerror.h"
#include "x86_operand.h"

namespace binpatch {

namespace {

// DOS and PE header layout.
constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kOffsetOfNewHeader = 0x3C; // e_lfanew
constexpr uint64_t kPeSignatureAndFileHeader = 24;
constexpr uint64_t kNumberOfSectionsOffset = 6;     // behind the signature
constexpr uint64_t kSizeOfOptionalHeaderOffset = 20; // behind the signature
constexpr uint64_t kSectionHeaderSize = 40;

// Optional header fields (offsets from its start).
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kDirectoriesPe32 = 96;
constexpr uint16_t kDirectoriesPe32Plus = 112;
constexpr uint64_t kImageBaseOffsetPe32 = 28;
constexpr uint64_t kImageBaseOffsetPe32Plus = 24;
constexpr uint64_t kSizeOfImageOffset = 56;

// Base relocation table.
constexpr uint64_t kRelocBlockHeaderSize = 8;
constexpr uint32_t kRelocHighLow = 3;
constexpr uint32_t kRelocDir64 = 10;

// The terminator takes part in the comparison, so a section named .text1 differs at the sixth byte
// and is not taken for .text.
const char kTextName[6] = {'.', 't', 'e', 'x', 't', '\0'};

} // namespace

DisassemblerWin32::DisassemblerWin32(const void* start, size_t length, bool x64_class)
    : Disassembler(start, length),
      x64_class_(x64_class)
{
}

DisassemblerWin32::~DisassemblerWin32() = default;

// An index at or above the header's directory count leaves the entry at its default and still
// succeeds, so images with a short directory table are accepted.
bool DisassemblerWin32::ReadDataDirectory(int index, DataDirectory* directory)
{
    *directory = DataDirectory();
    if (number_of_data_directories_ <= static_cast<uint32_t>(index))
        return true;
    const uint64_t entry = uint64_t(index) * 8 + offset_of_data_directories_;
    if (entry >= size_of_optional_header_)
        return MarkBad("number of data directories inconsistent");
    const uint64_t entry_offset = uint64_t(optional_header_ - start()) + entry;
    const uint8_t* bytes = PointerAt(entry_offset, 8);
    if (!bytes)
        return MarkBad("data directory outside image");
    directory->rva = ReadLittleEndian32(bytes);
    directory->size = ReadLittleEndian32(bytes + 4);
    if (directory->size > size_of_image_)
        return MarkBad("data directory size too big");
    return true;
}

bool DisassemblerWin32::CheckHeader()
{
    sections_ = nullptr; // no section is looked at until the table was checked
    if (length() < kDosHeaderSize)
        return MarkBad("Too small");
    if (start()[0] != 'M' || start()[1] != 'Z')
        return MarkBad("Not MZ");

    const uint64_t pe_offset = ReadLittleEndian32(start() + kOffsetOfNewHeader);
    // At least 25 bytes must remain from the signature on, so the header fields below can be read
    // without further checks. The difference is taken only after the test against length(), which
    // keeps it from wrapping.
    if (pe_offset == 0 || pe_offset >= length() || length() - pe_offset <= kPeSignatureAndFileHeader)
        return MarkBad("Bad offset to PE header");
    if (pe_offset % 8 != 0)
        return MarkBad("Misaligned PE header");
    const uint8_t* pe = start() + pe_offset;
    if (std::memcmp(pe, "PE\0\0", 4) != 0)
        return MarkBad("no PE signature");

    number_of_sections_ = ReadLittleEndian16(pe + kNumberOfSectionsOffset);
    size_of_optional_header_ = ReadLittleEndian16(pe + kSizeOfOptionalHeaderOffset);
    const uint64_t optional_offset = pe_offset + kPeSignatureAndFileHeader;
    optional_header_ = start() + optional_offset;
    if (optional_offset + size_of_optional_header_ >= length())
        return MarkBad("optional header past end of file");
    if (size_of_optional_header_ < 2)
        return MarkBad("optional header no magic");

    const uint16_t magic = ReadLittleEndian16(optional_header_);
    if (magic == kMagicPe32Plus) {
        is_pe32_plus_ = true;
        offset_of_data_directories_ = kDirectoriesPe32Plus;
    } else if (magic == kMagicPe32) {
        is_pe32_plus_ = false;
        offset_of_data_directories_ = kDirectoriesPe32;
    } else {
        return MarkBad("unrecognized magic");
    }
    if (size_of_optional_header_ < offset_of_data_directories_)
        return MarkBad("optional header too short");

    // Every field read here lies before the directories, inside the
    // optional header and so inside the image.
    image_base_ = is_pe32_plus_ ? ReadLittleEndian64(optional_header_ + kImageBaseOffsetPe32Plus)
                                : ReadLittleEndian32(optional_header_ + kImageBaseOffsetPe32);
    size_of_image_ = ReadLittleEndian32(optional_header_ + kSizeOfImageOffset);
    // The directory count is the four bytes just before the directories: offset 92 in PE32 and 108
    // in PE32+.
    number_of_data_directories_ =
        ReadLittleEndian32(optional_header_ + offset_of_data_directories_ - 4);

    if (!ReadDataDirectory(0, &export_table_) || !ReadDataDirectory(1, &import_table_) ||
        !ReadDataDirectory(2, &resource_table_) || !ReadDataDirectory(3, &exception_table_) ||
        !ReadDataDirectory(5, &base_relocation_table_) ||
        !ReadDataDirectory(11, &bound_import_table_) ||
        !ReadDataDirectory(12, &import_address_table_) ||
        !ReadDataDirectory(13, &delay_import_descriptor_) ||
        !ReadDataDirectory(14, &clr_runtime_header_))
        return MarkBad("malformed data directory");

    // The section table must lie wholly inside the image before any header
    // of it is read, and so must the file bytes of every section.
    const uint64_t table_offset = optional_offset + size_of_optional_header_;
    sections_ = PointerAt(table_offset, uint64_t(number_of_sections_) * kSectionHeaderSize);
    if (!sections_)
        return MarkBad("section table past end of file");
    has_text_section_ = false;
    uint64_t detected_length = 0;
    for (uint16_t i = 0; i < number_of_sections_; ++i) {
        const Section section = SectionAt(i);
        if (section.is_text)
            has_text_section_ = true;
        // A section without file bytes ends the image at its file offset
        // all the same; its bytes, being none, are never read.
        if (section.size_of_raw_data != 0 &&
            !IsInImage(section.pointer_to_raw_data, section.size_of_raw_data))
            return MarkBad("section past end of file");
        // Sections ending at 0x600 and 0xA00 give 0xA00, whatever their order in the table. Bytes
        // behind the furthest end are not part of the length that disassembly walks.
        detected_length = std::max<uint64_t>(
            detected_length, uint64_t(section.pointer_to_raw_data) + section.size_of_raw_data);
    }
    LimitLength(static_cast<size_t>(detected_length));

    // The magic must match the class this object was built with, since x64_class_ later selects
    // the relocation type and the operand decoding.
    if (is_pe32_plus_ && !x64_class_)
        return MarkBad("64 bit executables are not supported by this disassembler");
    if (!is_pe32_plus_ && x64_class_)
        return MarkBad("32 bit executables are not supported by this disassembler");
    if (!has_text_section_)
        return MarkBad("Resource-only executables are not yet supported");
    return MarkGood();
}

// Decodes the header afresh on each call and checks no bounds: index must be below
// number_of_sections_, and CheckHeader must have set sections_.
DisassemblerWin32::Section DisassemblerWin32::SectionAt(uint16_t index) const
{
    const uint8_t* h = sections_ + size_t(index) * kSectionHeaderSize;
    Section section;
    section.virtual_size = ReadLittleEndian32(h + 8);
    section.virtual_address = ReadLittleEndian32(h + 12);
    section.size_of_raw_data = ReadLittleEndian32(h + 16);
    section.pointer_to_raw_data = ReadLittleEndian32(h + 20);
    section.is_text = std::memcmp(h, kTextName, sizeof kTextName) == 0;
    return section;
}

// The first section whose memory holds the RVA decides. With virtual address 0x1000, virtual size
// 0x500 and 0x200 raw bytes at offset 0x400, RVA 0x1100 gives 0x500, while 0x1300 has memory but
// no file byte and gives kUnmapped.
uint32_t DisassemblerWin32::RVAToFileOffset(uint32_t rva) const
{
    for (uint16_t i = 0; i < section_count(); ++i) {
        const Section section = SectionAt(i);
        if (rva >= section.virtual_address && rva - section.virtual_address < section.virtual_size) {
            const uint32_t delta = rva - section.virtual_address;
            if (delta >= section.size_of_raw_data)
                return kUnmapped;
            const uint64_t offset = uint64_t(section.pointer_to_raw_data) + delta;
            return offset < kUnmapped ? static_cast<uint32_t>(offset) : kUnmapped;
        }
    }
    if (rva == 0 || rva == 2)
        return rva;
    LogError("REACHED UNREACHABLE");
    return kUnmapped;
}

// Null when the RVA has no file byte. Only one byte is checked, so a caller that reads more must
// check the rest itself.
const uint8_t* DisassemblerWin32::RVAToPointer(uint32_t rva) const
{
    const uint32_t offset = RVAToFileOffset(rva);
    if (offset == kUnmapped)
        return nullptr;
    return PointerAt(offset, 1);
}

// Returns 0 when no section's file bytes hold the offset, so a miss cannot be told from RVA 0.
// Where sections overlap in the file, the first in the table wins.
uint32_t DisassemblerWin32::FileOffsetToRVA(uint64_t offset) const
{
    for (uint16_t i = 0; i < section_count(); ++i) {
        const Section section = SectionAt(i);
        if (offset >= section.pointer_to_raw_data &&
            offset - section.pointer_to_raw_data < section.size_of_raw_data)
            return static_cast<uint32_t>(section.virtual_address +
                                         (offset - section.pointer_to_raw_data));
    }
    return 0;
}

// Sections without file bytes are left out, as they have nothing to emit. The stable sort keeps
// table order among sections that start at the same offset.
std::vector<uint16_t> DisassemblerWin32::SectionsInFileOrder() const
{
    std::vector<uint16_t> order;
    for (uint16_t i = 0; i < section_count(); ++i) {
        if (SectionAt(i).size_of_raw_data != 0)
            order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [this](uint16_t a, uint16_t b) {
        return SectionAt(a).pointer_to_raw_data < SectionAt(b).pointer_to_raw_data;
    });
    return order;
}

// A directory of size 0 leaves the list empty and succeeds. Otherwise a malformed block, or an
// entry that is neither padding nor of the accepted type, refuses the whole image.
bool DisassemblerWin32::ParseRelocs()
{
    abs32_locations_.clear();
    const DataDirectory& directory = base_relocation_table_;
    if (directory.size == 0)
        return true;
    const uint32_t table_offset = RVAToFileOffset(directory.rva);
    if (table_offset == kUnmapped || !IsInImage(table_offset, directory.size))
        return MarkBad(".relocs outside image");

    const uint32_t accepted_type = x64_class_ ? kRelocDir64 : kRelocHighLow;
    const uint64_t table_end = uint64_t(table_offset) + directory.size;
    if (directory.size >= kRelocBlockHeaderSize + 1) {
        // Every block advances the cursor by at least its 8-byte head, and a
        // block's head is read only while it starts before the table's end.
        uint64_t block = table_offset;
        while (block + kRelocBlockHeaderSize < table_end) {
            const uint8_t* head = start() + block;
            const uint32_t page_rva = ReadLittleEndian32(head);
            const uint32_t block_size = ReadLittleEndian32(head + 4);
            if (block_size < kRelocBlockHeaderSize || block_size % 4 != 0)
                return MarkBad("unreasonable relocs block");
            if (!IsInImage(block, block_size))
                return MarkBad(".relocs block outside image");
            // The top 4 bits of an entry are its type and the low 12 its offset in the page:
            // 0x3A10 in the block for page 0x2000 has type 3 and gives RVA 0x2A10. A block of 12
            // bytes holds two entries.
            for (uint64_t entry = kRelocBlockHeaderSize; entry + 2 <= block_size; entry += 2) {
                const uint16_t value = ReadLittleEndian16(head + entry);
                const uint32_t type = value >> 12;
                if (type == 0)
                    continue; // padding
                if (type != accepted_type)
                    return MarkBad("unknown type of reloc");
                abs32_locations_.push_back(page_rva + (value & 0xFFFu));
            }
            block += block_size;
        }
    }
    // Blocks may list their pages in any order, but the binary search in ParseRel32InSection and
    // the cursor in EmitSection need ascending RVAs.
    std::sort(abs32_locations_.begin(), abs32_locations_.end());
    return true;
}

// start_rva is the RVA of the section's first file byte as found by SectionOrigins, which can
// differ from its virtual_address; from is the offset in the section where scanning begins.
// abs32_locations_ must already be filled and sorted.
void DisassemblerWin32::ParseRel32InSection(const Section& section, uint32_t start_rva, uint64_t from)
{
    const uint8_t* bytes = PointerAt(section.pointer_to_raw_data, section.size_of_raw_data);
    if (!bytes)
        return;
    const uint64_t size = section.size_of_raw_data;
    const uint64_t end_rva = uint64_t(start_rva) + section.virtual_size;
    const DataDirectory& relocs = base_relocation_table_;

    uint64_t p = from;
    while (p < size) {
        const uint64_t rva = start_rva + p;
        // The size test keeps the loop moving: a table of size 0 at this RVA would advance p by
        // nothing.
        if (rva == relocs.rva && relocs.size != 0) {
            p += relocs.size; // the relocation table inside the section
            continue;
        }
        const X86Operand found = FindX86RelativeOperand(bytes + p, size - p, x64_class_);
        const uint64_t operand_rva = rva + found.distance;
        if (found.distance == 0 || operand_rva > UINT32_MAX) {
            p += 1;
            continue;
        }
        // An operand that overlaps a relocated address is not a branch; the
        // scan goes on behind that address.
        const auto site = std::lower_bound(abs32_locations_.begin(), abs32_locations_.end(),
                                           operand_rva >= 3 ? operand_rva - 3 : 0);
        // Two 4-byte fields overlap when their starts differ by at most 3. For an operand at
        // 0x1010, a relocated address from 0x100D to 0x1013 rules it out; one at 0x100E resumes
        // the scan at 0x1012. That is always ahead of p, because the operand starts at least one
        // byte after p.
        if (site != abs32_locations_.end() && *site <= operand_rva + 3) {
            p = uint64_t(*site) + 4 - start_rva;
            continue;
        }
        // The displacement counts from the end of the operand. An operand at 0x1001 holding 0x20
        // targets 0x1001 + 4 + 0x20 = 0x1025; one holding 0xFFFFFFFB wraps in 32 bits to 0x1000, a
        // backward reference.
        const uint32_t target = static_cast<uint32_t>(
            operand_rva + 4 + ReadLittleEndian32(bytes + p + found.distance));
        const bool in_image = target < size_of_image_;
        // A branch must land in this section's memory, while other operands may point anywhere in
        // the image, such as at data in another section.
        const bool in_section = target >= start_rva && target < end_rva;
        if (in_image && (!found.is_branch || in_section)) {
            rel32_locations_.push_back(static_cast<uint32_t>(operand_rva));
            // Going on behind an accepted operand keeps its bytes from being matched again. After
            // a rejected one the scan moves a single byte, since an instruction may start at the
            // next position.
            p += found.distance + 4;
        } else {
            p += 1;
        }
    }
}

void DisassemblerWin32::ParseRel32RelocsFromSections(const std::vector<uint16_t>& order)
{
    // Each file byte is scanned once: a ".text" section that overlaps those
    // before it in the file is scanned only behind them, so sections over
    // the same bytes add no second copy of a reference. Sections that do not
    // overlap are scanned whole.
    rel32_locations_.clear();
    uint64_t scanned_end = 0;
    for (uint16_t index : order) {
        const Section section = SectionAt(index);
        if (!section.is_text)
            continue;
        const uint64_t section_end = uint64_t(section.pointer_to_raw_data) + section.size_of_raw_data;
        // With sections at file offsets 0x400 (0x200 bytes) and 0x500 (0x300 bytes), the second is
        // scanned from 0x600 - 0x500 = 0x100 on.
        const uint64_t from =
            scanned_end > section.pointer_to_raw_data ? scanned_end - section.pointer_to_raw_data : 0;
        if (from < section.size_of_raw_data)
            ParseRel32InSection(section, origins_[index], from);
        // A section lying inside an earlier one has a smaller end, which must not pull the mark
        // back.
        scanned_end = std::max(scanned_end, section_end);
    }
    std::sort(rel32_locations_.begin(), rel32_locations_.end());
}

// Gives each section the RVA of its first file byte, seen through the first section that holds
// that byte, or 0 when none does. If the first section maps file bytes 0x400 to 0x800 to RVA
// 0x1000, one starting at 0x600 gets 0x1200 whatever its own virtual address, so a shared start
// has one RVA.
std::vector<uint32_t> DisassemblerWin32::SectionOrigins() const
{
    std::vector<AddressRanges::Range> file;
    std::vector<uint64_t> starts;
    file.reserve(section_count());
    starts.reserve(section_count());
    for (uint16_t i = 0; i < section_count(); ++i) {
        const Section section = SectionAt(i);
        file.push_back({section.pointer_to_raw_data,
                        uint64_t(section.pointer_to_raw_data) + section.size_of_raw_data});
        starts.push_back(section.pointer_to_raw_data);
    }
    const std::vector<size_t> holders = AddressRanges::FirstHolding(file, starts);
    std::vector<uint32_t> origins(section_count(), 0);
    for (uint16_t i = 0; i < section_count(); ++i) {
        if (holders[i] == AddressRanges::kNone)
            continue;
        const Section holder = SectionAt(static_cast<uint16_t>(holders[i]));
        origins[i] = static_cast<uint32_t>(holder.virtual_address +
                                           (starts[i] - holder.pointer_to_raw_data));
    }
    return origins;
}

// At each position the walk chooses between the table instruction, a reference and a single byte.
// The cursors belong to the caller and keep their place for the next section. False means the
// program did not take an instruction.
bool DisassemblerWin32::EmitSection(const Section& section, uint32_t origin, size_t* abs32_cursor,
                                    size_t* rel32_cursor, DisassembledProgram* program)
{
    if (!program->AppendOrigin(origin))
        return false;
    const uint8_t* bytes = start() + section.pointer_to_raw_data;
    const uint64_t size = section.size_of_raw_data;
    // Bytes a reference may be read from: the image given, behind the
    // section as well.
    const uint64_t readable = uint64_t(end() - start()) - section.pointer_to_raw_data;
    const DataDirectory& relocs = base_relocation_table_;
    size_t& ac = *abs32_cursor;
    size_t& rc = *rel32_cursor;

    // The cursors wait at the next listed reference until the walk lands on
    // its RVA. One the walk passes (inside an earlier reference, outside
    // every section's file bytes, or in a section placed in the file before
    // one with lower addresses) keeps its cursor there, and the references
    // listed behind it go out as bytes.
    uint64_t p = 0;
    while (p < size) {
        const uint64_t rva = uint64_t(origin) + p;
        if (rva == relocs.rva) {
            if (!program->AppendPeRelocs())
                return false;
            if (relocs.size != 0) {
                p += relocs.size;
                continue;
            }
        }
        const bool at_abs32 = ac < abs32_locations_.size() && abs32_locations_[ac] == rva;
        const bool at_rel32 = !at_abs32 && rc < rel32_locations_.size() && rel32_locations_[rc] == rva;
        if (at_abs32 || at_rel32) {
            if (at_abs32)
                ++ac;
            else
                ++rc;
            // A reference whose four bytes would leave the image cannot be
            // read: it and the section's last bytes go out as bytes.
            if (readable - p < 4) {
                if (!AppendBytesOneByOne(section.pointer_to_raw_data + p, section.pointer_to_raw_data + size,
                                         program))
                    return false;
                break;
            }
            if (at_abs32) {
                // The stored value is an address, so the image base is taken off to get an RVA:
                // 0x402000 with base 0x400000 gives 0x2000. For 64-bit images only the low halves
                // are subtracted, in 32-bit arithmetic, and the value's upper four bytes are left
                // to the next steps of the walk.
                const uint32_t target = ReadLittleEndian32(bytes + p) - static_cast<uint32_t>(image_base_);
                if (!program->AppendAbs32To(target))
                    return false;
            } else if (!AppendRel32Operand(static_cast<uint32_t>(rva), bytes + p, program)) {
                return false;
            }
            p += 4;
            continue;
        }
        if (!program->AppendByte(bytes[p]))
            return false;
        p += 1;
    }
    return true;
}

// The order of the steps matters: ParseRelocs fills the list of absolute references that the
// relative scan must avoid, and SectionOrigins supplies the RVAs that scan works with, so both run
// before it.
bool DisassemblerWin32::DisassembleInto(DisassembledProgram* program)
{
    if (failure_reason())
        return false;
    program->set_image_base(image_base_);
    if (!ParseRelocs())
        return false;
    const std::vector<uint16_t> order = SectionsInFileOrder();
    origins_ = SectionOrigins();
    ParseRel32RelocsFromSections(order);

    // Sections in file order; the bytes between them go out one by one.
    size_t next = 0;
    // The cursors live outside the loop because the reference lists cover the whole image;
    // starting over for each section would leave them waiting at references already emitted.
    size_t abs32_cursor = 0;
    size_t rel32_cursor = 0;
    uint64_t current = 0;
    while (current < length()) {
        // A section that starts inside bytes already written is passed over, as emitting it would
        // write those bytes twice. One that starts exactly at current is kept.
        while (next < order.size() && SectionAt(order[next]).pointer_to_raw_data < current)
            ++next;
        if (next == order.size())
            break;
        const uint16_t index = order[next++];
        const Section section = SectionAt(index);
        // Bytes ahead of the section, such as the headers before the first one, must go out before
        // its origin to keep file order.
        if (!AppendBytesOneByOne(current, section.pointer_to_raw_data, program) ||
            !EmitSection(section, origins_[index], &abs32_cursor, &rel32_cursor, program))
            return false;
        current = uint64_t(section.pointer_to_raw_data) + section.size_of_raw_data;
    }
    program->NumberLabelsInOrder();
    return true;
}

} // namespace binpatch
