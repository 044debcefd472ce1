#include "disassembler_macho.h"

#include <algorithm>

#include "address_ranges.h"
#include "disassembled_program.h"
#include "littleendian.h"
#include "log.h"
#include "loglinestream.h"
#include "x86_operand.h"

namespace binpatch {

namespace {

constexpr uint64_t kMinimumLength = 32;
constexpr uint32_t kMagic32 = 0xFEEDFACEu;
constexpr uint32_t kMagic64 = 0xFEEDFACFu;
constexpr uint32_t kCpuTypeI386 = 7;
constexpr uint32_t kCpuTypeX86_64 = 0x01000007u;
constexpr uint64_t kHeaderSize32 = 28;
constexpr uint64_t kHeaderSize64 = 32;
constexpr uint64_t kLoadCommandHeadSize = 8;

constexpr uint32_t kSegmentCommand32 = 0x1;
constexpr uint32_t kSegmentCommand64 = 0x19;
constexpr uint32_t kSegmentCommandSize32 = 56;
constexpr uint32_t kSegmentCommandSize64 = 72;
constexpr uint64_t kSectionSize32 = 68;
constexpr uint64_t kSectionSize64 = 80;

// Pure instructions of the regular section type.
constexpr uint32_t kCodeSectionMask = 0x800000FFu;
constexpr uint32_t kCodeSectionFlags = 0x80000000u;

bool IsSupportedFiletype(uint32_t filetype)
{
    // Executables, preloaded images, dynamic libraries and bundles.
    return filetype == 2 || filetype == 5 || filetype == 6 || filetype == 8;
}

bool FitsIn32Bits(uint64_t value)
{
    return value <= UINT32_MAX;
}

} // namespace

DisassemblerMacho::DisassemblerMacho(const void* start, size_t length)
    : Disassembler(start, length)
{
}

DisassemblerMacho::~DisassemblerMacho() = default;

bool DisassemblerMacho::CheckHeader()
{
    image_end_ = 0;
    segments_.clear();
    code_sections_.clear();
    if (length() < kMinimumLength)
        return MarkBad("Too small");

    const uint32_t magic = ReadLittleEndian32(start());
    const uint32_t cputype = ReadLittleEndian32(start() + 4);
    uint64_t header_size = 0;
    if (magic == kMagic64) {
        if (cputype != kCpuTypeX86_64)
            return MarkBad("unsupported cpu type");
        kind_ = MACHO_X64;
        header_size = kHeaderSize64;
    } else if (magic == kMagic32) {
        if (cputype != kCpuTypeI386)
            return MarkBad("unsupported cpu type");
        kind_ = MACHO_X86;
        header_size = kHeaderSize32;
    } else {
        return MarkBad("Unknown magic type");
    }
    if (!IsSupportedFiletype(ReadLittleEndian32(start() + 12)))
        return MarkBad("Unsupported filetype in header");

    // Every command's head and body must lie inside the image. A command
    // advances the walk by its size; one of size 0 would be read again for
    // every command left, with the same outcome, so the walk ends behind it.
    // Each other command advances it, so it ends after at most length
    // commands.
    const uint32_t ncmds = ReadLittleEndian32(start() + 16);
    uint64_t at = header_size;
    for (uint32_t i = 0; i < ncmds; ++i) {
        const uint8_t* head = PointerAt(at, kLoadCommandHeadSize);
        if (!head)
            return MarkBad("file to small in load commands");
        const uint32_t cmd = ReadLittleEndian32(head);
        const uint32_t cmdsize = ReadLittleEndian32(head + 4);
        if (!IsInImage(at, cmdsize))
            return MarkBad("file to small in load commands");
        if (cmd == kSegmentCommand32 && !ReadSegment32(head, cmdsize))
            return false;
        if (cmd == kSegmentCommand64 && !ReadSegment64(head, cmdsize))
            return false;
        if (cmdsize == 0)
            break;
        at += cmdsize;
    }

    // Addresses become RVAs relative to the lowest recorded segment.
    if (!segments_.empty()) {
        uint64_t lowest = segments_.front().vmaddr;
        for (const Segment& segment : segments_)
            lowest = std::min(lowest, segment.vmaddr);
        for (Segment& segment : segments_) {
            segment.vmaddr -= lowest;
            if (segment.vmaddr > UINT32_MAX - segment.vmsize)
                return MarkBad("overflow");
        }
        for (CodeSection& section : code_sections_)
            section.addr -= lowest;
    }
    if (code_sections_.empty())
        return MarkBad("Resource-only executables are not yet supported");
    std::stable_sort(code_sections_.begin(), code_sections_.end(),
                     [](const CodeSection& a, const CodeSection& b) { return a.offset < b.offset; });
    LimitLength(static_cast<size_t>(image_end_));
    return MarkGood();
}

bool DisassemblerMacho::AddSegment(const Segment& segment)
{
    segments_.push_back(segment);
    const uint64_t file_end = uint64_t(segment.fileoff) + segment.filesize;
    image_end_ = std::max(image_end_, file_end);
    return file_end <= length() || MarkBad("segment too large");
}

bool DisassemblerMacho::AddCodeSection(const Segment& segment, uint64_t addr, uint64_t size,
                                       uint32_t offset)
{
    // Inside the segment in memory; its file bytes are looked at only when
    // it is disassembled.
    if (addr < segment.vmaddr || size > segment.vmsize || addr - segment.vmaddr > segment.vmsize - size)
        return MarkBad("section larger than segment");
    code_sections_.push_back({addr, static_cast<uint32_t>(size), offset});
    return true;
}

bool DisassemblerMacho::ReadSegment32(const uint8_t* command, uint32_t cmdsize)
{
    if (kind_ != MACHO_X86)
        return MarkBad("LC_SEGMENT not supported");
    if (cmdsize < kSegmentCommandSize32)
        return MarkBad("bad LC_SEGMENT");
    const Segment segment = {ReadLittleEndian32(command + 24), ReadLittleEndian32(command + 28),
                             ReadLittleEndian32(command + 32), ReadLittleEndian32(command + 36)};
    if (!AddSegment(segment))
        return false;
    const uint32_t nsects = ReadLittleEndian32(command + 48);
    if (kSegmentCommandSize32 + nsects * kSectionSize32 > cmdsize)
        return MarkBad("sections too small");
    for (uint32_t k = 0; k < nsects; ++k) {
        const uint8_t* section = command + kSegmentCommandSize32 + k * kSectionSize32;
        const uint32_t flags = ReadLittleEndian32(section + 56);
        if ((flags & kCodeSectionMask) != kCodeSectionFlags)
            continue;
        if (!AddCodeSection(segment, ReadLittleEndian32(section + 32), ReadLittleEndian32(section + 36),
                            ReadLittleEndian32(section + 40)))
            return false;
    }
    return true;
}

bool DisassemblerMacho::ReadSegment64(const uint8_t* command, uint32_t cmdsize)
{
    if (kind_ != MACHO_X64)
        return MarkBad("LC_SEGMENT_64 not supported");
    if (cmdsize < kSegmentCommandSize64)
        return MarkBad("bad LC_SEGMENT_64");
    const uint32_t nsects = ReadLittleEndian32(command + 64);
    if (nsects == 0)
        return true; // such a segment is not recorded at all
    const uint64_t vmaddr = ReadLittleEndian64(command + 24);
    const uint64_t vmsize = ReadLittleEndian64(command + 32);
    const uint64_t fileoff = ReadLittleEndian64(command + 40);
    const uint64_t filesize = ReadLittleEndian64(command + 48);
    if (!FitsIn32Bits(vmsize) || !FitsIn32Bits(fileoff) || !FitsIn32Bits(filesize))
        return MarkBad("overflow");
    const Segment segment = {vmaddr, static_cast<uint32_t>(vmsize), static_cast<uint32_t>(fileoff),
                             static_cast<uint32_t>(filesize)};
    if (!AddSegment(segment))
        return false;
    if (kSegmentCommandSize64 + nsects * kSectionSize64 > cmdsize)
        return MarkBad("sections too small");
    for (uint32_t k = 0; k < nsects; ++k) {
        const uint8_t* section = command + kSegmentCommandSize64 + k * kSectionSize64;
        const uint32_t flags = ReadLittleEndian32(section + 64);
        if ((flags & kCodeSectionMask) != kCodeSectionFlags)
            continue;
        const uint64_t size = ReadLittleEndian64(section + 40);
        if (!FitsIn32Bits(size))
            return MarkBad("overflow");
        if (!AddCodeSection(segment, ReadLittleEndian64(section + 32), size,
                            ReadLittleEndian32(section + 48)))
            return false;
    }
    return true;
}

uint32_t DisassemblerMacho::RVAToFileOffset(uint32_t rva) const
{
    for (const Segment& segment : segments_) {
        if (rva >= segment.vmaddr && rva - segment.vmaddr < segment.vmsize) {
            const uint64_t delta = rva - segment.vmaddr;
            if (delta >= segment.filesize)
                return kUnmapped;
            return static_cast<uint32_t>(segment.fileoff + delta);
        }
    }
    LogLineStream(LogLevel_WARNING) << "RVAToFileOffset reached invalid point";
    return kUnmapped;
}

bool DisassemblerMacho::SectionInBuffer(const CodeSection& section) const
{
    return uint64_t(section.offset) + section.size <= uint64_t(end() - start());
}

bool DisassemblerMacho::FindRel32(const CodeSection& section, uint64_t from,
                                  const AddressRanges& segment_memory)
{
    if (section.size == 0)
        return true;
    // The section's bytes are read wherever the image given holds them,
    // also behind the segments' file bytes; none lie outside it.
    if (!SectionInBuffer(section))
        return MarkBad("section larger than segment");
    const uint8_t* start_pointer = start() + section.offset;
    MIRELOG_CHECK_AT(start_pointer != nullptr, 306);

    const bool x64 = kind_ == MACHO_X64;
    uint64_t p = from;
    while (p < section.size) {
        const X86Operand found = FindX86RelativeOperand(start_pointer + p, section.size - p, x64);
        if (found.distance != 0) {
            const uint64_t operand_rva = section.addr + p + found.distance;
            const uint32_t target = static_cast<uint32_t>(
                operand_rva + ReadLittleEndian32(start_pointer + p + found.distance) + 4);
            if (FitsIn32Bits(operand_rva) && segment_memory.Contains(target)) {
                rel32_locations_.push_back(static_cast<uint32_t>(operand_rva));
                p += found.distance + 4;
                continue;
            }
        }
        p += 1;
    }
    return true;
}

bool DisassemblerMacho::EmitCodeSection(const CodeSection& section, uint32_t base,
                                        DisassembledProgram* program)
{
    if (!program->AppendOrigin(base))
        return false;
    const uint8_t* bytes = start() + section.offset;
    // Bytes an operand may be read from: the image given, behind the
    // section as well.
    const uint64_t readable = uint64_t(end() - start()) - section.offset;
    // The RVAs of the section's bytes ascend, so one cursor finds every
    // listed operand that starts in the section.
    auto next = std::lower_bound(rel32_locations_.begin(), rel32_locations_.end(), base);
    uint64_t p = 0;
    while (p < section.size) {
        const uint64_t rva = uint64_t(base) + p;
        while (next != rel32_locations_.end() && *next < rva)
            ++next;
        // A listed operand (found through another section at the same RVAs)
        // whose four bytes would leave the image stays bytes.
        if (next != rel32_locations_.end() && *next == rva && readable - p >= 4) {
            if (!AppendRel32Operand(static_cast<uint32_t>(rva), bytes + p, program))
                return false;
            p += 4;
            continue;
        }
        if (!program->AppendByte(bytes[p]))
            return false;
        p += 1;
    }
    return true;
}

bool DisassemblerMacho::DisassembleInto(DisassembledProgram* program)
{
    if (failure_reason())
        return false;
    program->set_image_base(0);

    // Where the segments lie in memory, and the RVA of each code section's
    // first byte through the first segment whose file bytes hold it (0 when
    // none does), each found without walking every segment per section.
    std::vector<AddressRanges::Range> memory;
    std::vector<AddressRanges::Range> file;
    memory.reserve(segments_.size());
    file.reserve(segments_.size());
    for (const Segment& segment : segments_) {
        memory.push_back({segment.vmaddr, segment.vmaddr + segment.vmsize});
        file.push_back({segment.fileoff, uint64_t(segment.fileoff) + segment.filesize});
    }
    const AddressRanges segment_memory(memory);
    std::vector<uint64_t> offsets;
    offsets.reserve(code_sections_.size());
    for (const CodeSection& section : code_sections_)
        offsets.push_back(section.offset);
    const std::vector<size_t> holders = AddressRanges::FirstHolding(file, offsets);
    std::vector<uint32_t> bases(code_sections_.size(), 0);
    for (size_t i = 0; i < code_sections_.size(); ++i) {
        if (holders[i] != AddressRanges::kNone) {
            const Segment& segment = segments_[holders[i]];
            bases[i] = static_cast<uint32_t>(segment.vmaddr + (code_sections_[i].offset - segment.fileoff));
        }
    }

    // Each file byte is scanned once: a code section that overlaps those
    // before it in the file is scanned only behind them, so sections over
    // the same bytes add no second copy of a reference. Sections that do
    // not overlap are scanned whole.
    rel32_locations_.clear();
    uint64_t scanned_end = 0;
    for (const CodeSection& section : code_sections_) {
        const uint64_t section_end = uint64_t(section.offset) + section.size;
        const uint64_t from = scanned_end > section.offset ? scanned_end - section.offset : 0;
        if (!FindRel32(section, std::min<uint64_t>(from, section.size), segment_memory))
            return false;
        scanned_end = std::max(scanned_end, section_end);
    }
    std::sort(rel32_locations_.begin(), rel32_locations_.end());

    // Code sections in file order, each taken once, so that one without
    // bytes cannot hold the walk; the bytes around them go out one by one.
    uint64_t current = 0;
    size_t next = 0;
    while (current < length()) {
        while (next < code_sections_.size() && code_sections_[next].offset < current)
            ++next;
        if (next == code_sections_.size() || !SectionInBuffer(code_sections_[next])) {
            if (!AppendBytesOneByOne(current, length(), program))
                return false;
            break;
        }
        const size_t index = next++;
        const CodeSection& section = code_sections_[index];
        if (!AppendBytesOneByOne(current, section.offset, program) ||
            !EmitCodeSection(section, bases[index], program))
            return false;
        current = uint64_t(section.offset) + section.size;
    }
    program->NumberLabelsInOrder();
    return true;
}

} // namespace binpatch
