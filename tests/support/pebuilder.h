// Writes small PE32 and PE32+ images for the disassembler tests and the
// fuzzers' seeds: a DOS header, the PE headers at 0x40 with sixteen data
// directories, the section table and each section's bytes at its file
// offset. Nothing is checked: a test may describe broken images.
#ifndef TESTS_SUPPORT_PEBUILDER_H
#define TESTS_SUPPORT_PEBUILDER_H

#include "support/bytes.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

// A section of a hand-made image: its name, RVA, file offset, bytes and
// virtual size (0: the size of its bytes).
struct PeSection {
    const char* name;
    uint32_t rva;
    uint32_t file_offset;
    Bytes data;
    uint32_t virtual_size = 0;
};

// The image with the given sections (PE32+ when plus); the base relocation
// directory is given by RVA and size, SizeOfImage covers every section.
Bytes BuildPe(bool plus, uint64_t image_base, const std::vector<PeSection>& sections,
              uint32_t reloc_rva, uint32_t reloc_size);

// A base relocation block for one page, padded to a multiple of 4 bytes.
Bytes RelocBlock(uint32_t page, std::initializer_list<uint16_t> entries);

#endif
