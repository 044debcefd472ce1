// Writes small thin Mach-O images (i386 or x86-64) for the disassembler
// tests: the header, one LC_SEGMENT or LC_SEGMENT_64 command per segment with
// its sections, other load commands as given, and each section's bytes at
// its file offset. Nothing is checked: a test may describe broken images.
#ifndef TESTS_SUPPORT_MACHOBUILDER_H
#define TESTS_SUPPORT_MACHOBUILDER_H

#include "support/bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MachOBuilder {
public:
    // Pure instructions (with some instructions), regular type: code.
    static constexpr uint32_t kCodeFlags = 0x80000400u;
    static constexpr uint32_t kCStringFlags = 0x2u;

    struct Section {
        std::string name;
        uint64_t addr;
        uint32_t offset;
        Bytes data;               // written at offset
        uint32_t flags;
        uint64_t size = kDataSize; // the size field; kDataSize: the data's size
    };

    struct Segment {
        std::string name;
        uint64_t vmaddr;
        uint64_t vmsize;
        uint64_t fileoff;
        uint64_t filesize;
        std::vector<Section> sections;
    };

    static constexpr uint64_t kDataSize = ~uint64_t(0);

    explicit MachOBuilder(bool x64);

    void set_filetype(uint32_t filetype) { filetype_ = filetype; }
    void AddSegment(const Segment& segment);
    // A load command of another kind: its head and the body.
    void AddCommand(uint32_t cmd, const Bytes& body);

    Bytes Build() const;

    size_t header_size() const { return x64_ ? 32 : 28; }
    // The file offset of the index-th load command.
    size_t CommandOffset(size_t index) const;
    // The file offset of a section's header inside the index-th command.
    size_t SectionHeaderOffset(size_t command, size_t section) const;
    // Field offsets inside a segment command and a section header.
    size_t SegmentFileoffField() const { return x64_ ? 40 : 32; }
    size_t SegmentFilesizeField() const { return x64_ ? 48 : 36; }
    size_t SegmentVmaddrField() const { return 24; }
    size_t SegmentVmsizeField() const { return x64_ ? 32 : 28; }
    size_t SegmentNsectsField() const { return x64_ ? 64 : 48; }
    size_t SectionAddrField() const { return 32; }
    size_t SectionSizeField() const { return x64_ ? 40 : 36; }
    size_t SectionOffsetField() const { return x64_ ? 48 : 40; }

    // The test image: __PAGEZERO; __TEXT with a __text section of known
    // calls and jumps at file offset 0x280 and a __cstring section; __DATA
    // with a pointer to the code; a trailing __LINKEDIT without sections; an
    // LC_UUID command. 0x340 bytes. See the test of its program for the
    // instructions.
    static MachOBuilder TestImage(bool x64);
    // The bytes of the test image's __text section.
    static Bytes TestCode();

private:
    struct Command {
        uint32_t cmd;
        Bytes body; // behind the 8-byte head
    };

    bool x64_;
    uint32_t filetype_ = 2;
    std::vector<Command> commands_;
    std::vector<Section> placed_; // every section, for writing its bytes
    uint64_t file_size_ = 0;
};

#endif
