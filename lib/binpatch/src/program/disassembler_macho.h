#ifndef BINPATCH_DISASSEMBLER_MACHO_H
#define BINPATCH_DISASSEMBLER_MACHO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disassembler.h"

namespace binpatch {

class AddressRanges;

// Thin Mach-O images for i386 and x86-64. The header check records the
// segments and the code sections of the load commands; disassembly finds the
// relative branches (and, in 64-bit images, the RIP-relative operands) inside
// the code sections and emits the image byte by byte with those operands as
// relative references. Mach-O images have no absolute references and no
// relocation-table instruction here.
class DisassemblerMacho : public Disassembler {
public:
    struct Segment {
        uint64_t vmaddr; // an RVA once the header was accepted
        uint32_t vmsize;
        uint32_t fileoff;
        uint32_t filesize;
    };

    struct CodeSection {
        uint64_t addr; // an RVA once the header was accepted
        uint32_t size;
        uint32_t offset;
    };

    static constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

    DisassemblerMacho(const void* start, size_t length);
    ~DisassemblerMacho() override;

    // UNKNOWN until the header check found MACHO_X86 or MACHO_X64.
    ExecutableKind Kind() const override { return kind_; }
    bool CheckHeader() override;
    bool DisassembleInto(DisassembledProgram* program) override;

    // The file offset of an RVA through the segment that holds it, or
    // kUnmapped when it has no file byte there; an RVA in no segment is
    // logged as a warning and gives kUnmapped.
    uint32_t RVAToFileOffset(uint32_t rva) const;

    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<CodeSection>& code_sections() const { return code_sections_; }
    const std::vector<uint32_t>& rel32_locations() const { return rel32_locations_; }

private:
    bool ReadSegment32(const uint8_t* command, uint32_t cmdsize);
    bool ReadSegment64(const uint8_t* command, uint32_t cmdsize);
    // Records a segment and raises the image end; false when its file bytes
    // leave the image.
    bool AddSegment(const Segment& segment);
    // Records a code section of the segment if it lies inside the
    // segment's memory (its file bytes are checked by disassembly).
    bool AddCodeSection(const Segment& segment, uint64_t addr, uint64_t size, uint32_t offset);
    // Whether the section's file bytes lie inside the image as given (which
    // may reach behind the length the headers describe).
    bool SectionInBuffer(const CodeSection& section) const;
    // Scans the section's bytes from offset from on; an operand counts when
    // its target lies in a segment's memory.
    bool FindRel32(const CodeSection& section, uint64_t from, const AddressRanges& segment_memory);
    // Emits the section with base as the RVA of its first byte.
    bool EmitCodeSection(const CodeSection& section, uint32_t base, DisassembledProgram* program);

    std::vector<uint32_t> rel32_locations_;
    std::vector<Segment> segments_;
    std::vector<CodeSection> code_sections_;
    ExecutableKind kind_ = UNKNOWN;
    uint64_t image_end_ = 0;
};

} // namespace binpatch

#endif
