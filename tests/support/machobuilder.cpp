/*
 * Collects load commands as raw bodies and lays them out in one go. AddSegment encodes a segment
 * and its section headers at once, while the section bytes wait in placed_ and file_size_ grows to
 * cover them. Build then writes the header, the commands in the order they were added, and the
 * section bytes. The field offset helpers serve both this encoding and tests that alter a built
 * image, so the two agree on the layout.
 */
#include "support/machobuilder.h"

#include <algorithm>

namespace {

// The 16-byte name field is already zero. A longer name is cut, and one of exactly 16 characters
// has no terminator.
void PutName(Bytes& b, size_t at, const std::string& name)
{
    std::copy(name.begin(), name.begin() + std::min<size_t>(16, name.size()), b.begin() + at);
}

// Addresses and sizes take 8 bytes in the 64-bit layout and 4 in the 32-bit one, where the upper
// half of v is dropped.
void PutWord(Bytes& b, size_t at, uint64_t v, bool x64)
{
    if (x64)
        Put64(b, at, v);
    else
        Put32(b, at, uint32_t(v));
}

} // namespace

MachOBuilder::MachOBuilder(bool x64)
    : x64_(x64)
{
}

void MachOBuilder::AddSegment(const Segment& segment)
{
    // Both sizes are those of the fixed structures; the command size includes the 8-byte head,
    // which Build writes, so the body leaves it out.
    const size_t command_size = x64_ ? 72 : 56;
    const size_t section_size = x64_ ? 80 : 68;
    Bytes body(command_size - 8 + segment.sections.size() * section_size, 0);
    // Offsets below are those of the whole command, less its 8-byte head.
    PutName(body, 0, segment.name);
    PutWord(body, 16, segment.vmaddr, x64_);
    PutWord(body, SegmentVmsizeField() - 8, segment.vmsize, x64_);
    PutWord(body, SegmentFileoffField() - 8, segment.fileoff, x64_);
    PutWord(body, SegmentFilesizeField() - 8, segment.filesize, x64_);
    // The two protection words sit right before the section count. For x86-64 that count is at 64
    // in the command, so maxprot goes to 48 in the body and initprot to 52.
    Put32(body, SegmentNsectsField() - 16, 7); // maxprot
    Put32(body, SegmentNsectsField() - 12, 5); // initprot
    Put32(body, SegmentNsectsField() - 8, uint32_t(segment.sections.size()));
    for (size_t k = 0; k < segment.sections.size(); ++k) {
        const Section& section = segment.sections[k];
        const size_t at = command_size - 8 + k * section_size;
        PutName(body, at, section.name);
        PutName(body, at + 16, segment.name);
        // An explicit size changes just the header field, so a test can state a size that differs
        // from the bytes really written.
        const uint64_t size = section.size == kDataSize ? section.data.size() : section.size;
        PutWord(body, at + SectionAddrField(), section.addr, x64_);
        PutWord(body, at + SectionSizeField(), size, x64_);
        Put32(body, at + SectionOffsetField(), section.offset);
        Put32(body, at + (x64_ ? 64 : 56), section.flags);
        placed_.push_back(section);
        // Uses the real data length, not the size field, so that Build's buffer has room for the
        // copy.
        file_size_ = std::max<uint64_t>(file_size_, uint64_t(section.offset) + section.data.size());
    }
    // A segment may claim file bytes that no section fills, as __LINKEDIT does in the test image;
    // they stay zero.
    file_size_ = std::max<uint64_t>(file_size_, segment.fileoff + segment.filesize);
    commands_.push_back({x64_ ? 0x19u : 0x1u, body});
}

void MachOBuilder::AddCommand(uint32_t cmd, const Bytes& body)
{
    commands_.push_back({cmd, body});
}

size_t MachOBuilder::CommandOffset(size_t index) const
{
    // Commands follow the header without gaps. On x86-64 the first is at 32, and after a 72-byte
    // segment command without sections the second is at 104.
    size_t at = header_size();
    for (size_t i = 0; i < index; ++i)
        at += 8 + commands_[i].body.size();
    return at;
}

size_t MachOBuilder::SectionHeaderOffset(size_t command, size_t section) const
{
    return CommandOffset(command) + (x64_ ? 72 : 56) + section * (x64_ ? 80 : 68);
}

Bytes MachOBuilder::Build() const
{
    const size_t commands_end = CommandOffset(commands_.size());
    // Covers the command table even when no section or segment reaches that far into the file.
    Bytes b(std::max<uint64_t>(file_size_, commands_end), 0);
    Put32(b, 0, x64_ ? 0xFEEDFACFu : 0xFEEDFACEu);
    // CPU type 7 is x86; the 0x01000000 bit marks its 64-bit form.
    Put32(b, 4, x64_ ? 0x01000007u : 7u);
    Put32(b, 8, 3); // all subtypes
    Put32(b, 12, filetype_);
    Put32(b, 16, uint32_t(commands_.size()));
    Put32(b, 20, uint32_t(commands_end - header_size()));
    for (size_t i = 0; i < commands_.size(); ++i) {
        const size_t at = CommandOffset(i);
        Put32(b, at, commands_[i].cmd);
        Put32(b, at + 4, uint32_t(8 + commands_[i].body.size()));
        std::copy(commands_[i].body.begin(), commands_[i].body.end(), b.begin() + at + 8);
    }
    // Section bytes go in last, so a section with a low offset overwrites the header or the
    // commands.
    for (const Section& section : placed_)
        std::copy(section.data.begin(), section.data.end(), b.begin() + section.offset);
    return b;
}

// Displacements count from the end of the instruction: the call at +0x00 ends at +0x05, and 0x0B
// more gives +0x10. The two rip-relative operands both reach +0xD80, which is the start of __DATA
// because the code begins 0x280 into __TEXT. Moving either section or changing an instruction's
// length breaks these targets.
Bytes MachOBuilder::TestCode()
{
    return {
        0xE8, 0x0B, 0x00, 0x00, 0x00,             // +0x00 call +0x10
        0xE9, 0xF6, 0xFF, 0xFF, 0x7F,             // +0x05 jmp far outside every segment
        0x0F, 0x84, 0xF0, 0xFF, 0xFF, 0xFF,       // +0x0A je +0x00
        0xFF, 0x15, 0x6A, 0x0D, 0x00, 0x00,       // +0x10 call [rip+0xD6A] (x86-64: __DATA)
        0x0F, 0x8A, 0x00, 0x00, 0x00, 0x00,       // +0x16 jp: no branch form
        0xE8, 0xDF, 0xFF, 0xFF, 0xFF,             // +0x1C call +0x00
        0xC3,                                     // +0x21 ret
        0x48, 0x8D, 0x05, 0x57, 0x0D, 0x00, 0x00, // +0x22 lea rax, [rip+0xD57] (x86-64: __DATA)
    };
}

MachOBuilder MachOBuilder::TestImage(bool x64)
{
    MachOBuilder builder(x64);
    // i386 images load at 0x1000 behind a 4 KiB zero page, x86-64 images at
    // 4 GiB behind a zero page that covers the lower 4 GiB.
    const uint64_t text = x64 ? 0x100000000ull : 0x1000;
    // The pointer in __data holds the address of the first instruction, in the image's own word
    // size.
    Bytes pointer(x64 ? 8 : 4, 0);
    if (x64)
        Put64(pointer, 0, text + 0x280);
    else
        Put32(pointer, 0, uint32_t(text + 0x280));
    builder.AddSegment({"__PAGEZERO", 0, text, 0, 0, {}});
    // The section offsets must stay behind the load commands, which end at 0x248 in the x86-64
    // image.
    builder.AddSegment({"__TEXT", text, 0x1000, 0, 0x300,
                        {{"__text", text + 0x280, 0x280, TestCode(), kCodeFlags},
                         {"__cstring", text + 0x2C0, 0x2C0, {'h', 'e', 'l', 'l', 'o', 0}, kCStringFlags}}});
    builder.AddSegment({"__DATA", text + 0x1000, 0x1000, 0x300, 0x20,
                        {{"__data", text + 0x1000, 0x300, pointer, 0}}});
    builder.AddSegment({"__LINKEDIT", text + 0x2000, 0x1000, 0x320, 0x20, {}});
    builder.AddCommand(0x1B, Bytes(16, 0x5A)); // LC_UUID
    return builder;
}
