/*
 * Decodes little-endian ELF headers, section headers, program headers and REL entries from raw
 * bytes at fixed offsets. Two layout structs offer the same static names and return the same
 * widened records, so code templated on the layout can work with either. No bounds are checked
 * here: the caller must first know that the whole header or entry, as sized by the layout's
 * constants, lies inside the buffer.
 */
#ifndef BINPATCH_ELF_LAYOUT_H
#define BINPATCH_ELF_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "littleendian.h"

namespace binpatch {

// ELF constants the disassemblers use.
enum : uint32_t {
    // The file bytes 7F 45 4C 46 loaded as a little-endian 32-bit value.
    kElfMagic = 0x464C457Fu, // 7F 'E' 'L' 'F'
    kElfTypeExecutable = 2,   // 3 (shared object) differs only in the lowest bit
    kElfSectionProgbits = 1,
    // Such a section takes no file bytes, even when its size is not zero.
    kElfSectionNobits = 8,
    kElfSectionRel = 9,
    kElfSectionInitArray = 14,
    kElfSectionFiniArray = 15,
    kElfSegmentLoad = 1,
};

// Decoded section header, program header and REL entry, in 64-bit fields for
// both layouts.
struct ElfSection {
    uint32_t type;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
    uint64_t entsize;
};

struct ElfSegment {
    uint32_t type;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t filesz;
    // May exceed filesz; the loader fills the rest with zeros.
    uint64_t memsz;
};

struct ElfRelocation {
    uint64_t offset;
    // Kept raw, because the split differs by layout: the type is the low 8 bits in 32-bit files
    // and the low 32 bits in 64-bit files, with the symbol index above it.
    uint64_t info;
};

// Sizes and field offsets of the 32-bit layout.
struct Elf32Layout {
    static constexpr size_t kHeaderSize = 52;
    static constexpr size_t kSectionHeaderSize = 40;
    static constexpr size_t kProgramHeaderSize = 32;
    static constexpr size_t kRelocationSize = 8;

    static uint64_t Word(const uint8_t* p) { return ReadLittleEndian32(p); }

    static uint64_t ProgramHeaderOffset(const uint8_t* h) { return Word(h + 28); }
    static uint64_t SectionHeaderOffset(const uint8_t* h) { return Word(h + 32); }
    static uint16_t ProgramHeaderCount(const uint8_t* h) { return ReadLittleEndian16(h + 44); }
    static uint16_t SectionHeaderEntrySize(const uint8_t* h) { return ReadLittleEndian16(h + 46); }
    static uint16_t SectionHeaderCount(const uint8_t* h) { return ReadLittleEndian16(h + 48); }

    static ElfSection Section(const uint8_t* s)
    {
        return {ReadLittleEndian32(s + 4), Word(s + 12), Word(s + 16), Word(s + 20), Word(s + 36)};
    }
    static ElfSegment Segment(const uint8_t* p)
    {
        return {ReadLittleEndian32(p), Word(p + 4), Word(p + 8), Word(p + 16), Word(p + 20)};
    }
    static ElfRelocation Relocation(const uint8_t* r) { return {Word(r), Word(r + 4)}; }
};

// Sizes and field offsets of the 64-bit layout.
struct Elf64Layout {
    static constexpr size_t kHeaderSize = 64;
    static constexpr size_t kSectionHeaderSize = 64;
    static constexpr size_t kProgramHeaderSize = 56;
    static constexpr size_t kRelocationSize = 16;

    static uint64_t Word(const uint8_t* p) { return ReadLittleEndian64(p); }

    static uint64_t ProgramHeaderOffset(const uint8_t* h) { return Word(h + 32); }
    static uint64_t SectionHeaderOffset(const uint8_t* h) { return Word(h + 40); }
    static uint16_t ProgramHeaderCount(const uint8_t* h) { return ReadLittleEndian16(h + 56); }
    static uint16_t SectionHeaderEntrySize(const uint8_t* h) { return ReadLittleEndian16(h + 58); }
    static uint16_t SectionHeaderCount(const uint8_t* h) { return ReadLittleEndian16(h + 60); }

    static ElfSection Section(const uint8_t* s)
    {
        return {ReadLittleEndian32(s + 4), Word(s + 16), Word(s + 24), Word(s + 32), Word(s + 56)};
    }
    // The flags sit at p + 4 here, not near the end as in the 32-bit layout, so the offset starts
    // at p + 8.
    static ElfSegment Segment(const uint8_t* p)
    {
        return {ReadLittleEndian32(p), Word(p + 8), Word(p + 16), Word(p + 32), Word(p + 40)};
    }
    static ElfRelocation Relocation(const uint8_t* r) { return {Word(r), Word(r + 8)}; }
};

} // namespace binpatch

#endif
