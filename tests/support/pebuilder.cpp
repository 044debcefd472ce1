/*
 * Computes the layout first, then fills one zeroed buffer in place. Header fields that are not set
 * stay zero, so the image holds enough for parsing rather than for running. RelocBlock makes bytes
 * that can serve as the data of a section which BuildPe's relocation directory points to.
 */
#include "support/pebuilder.h"

#include <algorithm>
#include <cstring>

Bytes BuildPe(bool plus, uint64_t image_base, const std::vector<PeSection>& sections,
              uint32_t reloc_rva, uint32_t reloc_size)
{
    // The signature takes 4 bytes and the COFF header 20, so the optional header starts at 0x58.
    const size_t optional = 0x40 + 24;
    const size_t directories = plus ? 112 : 96;
    const size_t optional_size = directories + 16 * 8;
    size_t file_size = optional + optional_size + sections.size() * 40;
    uint32_t size_of_image = 0x1000;
    for (const PeSection& s : sections) {
        file_size = std::max(file_size, size_t(s.file_offset) + s.data.size());
        const uint32_t vsize = s.virtual_size ? s.virtual_size : uint32_t(s.data.size());
        // Rounds the section's end up to a 4 KiB page: RVA 0x1000 with 0x234 bytes gives 0x2000.
        size_of_image = std::max(size_of_image, (s.rva + vsize + 0xFFF) & ~0xFFFu);
    }
    Bytes b(file_size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x40);
    b[0x40] = 'P';
    b[0x41] = 'E';
    Put16(b, 0x44, plus ? 0x8664 : 0x14C);
    Put16(b, 0x46, uint16_t(sections.size()));
    Put16(b, 0x54, uint16_t(optional_size));
    Put16(b, optional, plus ? 0x20B : 0x10B);
    // PE32 has one more 4-byte field before the image base, which is therefore at 28 and 4 bytes
    // wide, against 24 and 8 bytes in PE32+.
    if (plus)
        Put64(b, optional + 24, image_base);
    else
        Put32(b, optional + 28, uint32_t(image_base));
    Put32(b, optional + 56, size_of_image);
    Put32(b, optional + directories - 4, 16);
    // Entry 5 of the data directories, 8 bytes each, is the base relocation table.
    Put32(b, optional + directories + 5 * 8, reloc_rva);
    Put32(b, optional + directories + 5 * 8 + 4, reloc_size);
    for (size_t i = 0; i < sections.size(); ++i) {
        const PeSection& s = sections[i];
        const size_t h = optional + optional_size + i * 40;
        // A name of eight or more characters fills the field and leaves no terminator.
        std::copy(s.name, s.name + std::min<size_t>(8, strlen(s.name)), b.begin() + h);
        Put32(b, h + 8, s.virtual_size ? s.virtual_size : uint32_t(s.data.size()));
        Put32(b, h + 12, s.rva);
        Put32(b, h + 16, uint32_t(s.data.size()));
        Put32(b, h + 20, s.file_offset);
        std::copy(s.data.begin(), s.data.end(), b.begin() + s.file_offset);
    }
    return b;
}

Bytes RelocBlock(uint32_t page, std::initializer_list<uint16_t> entries)
{
    std::vector<uint16_t> all(entries);
    // A zero entry has the type that relocates nothing. Three entries become four, and the block
    // size of 16 counts the padding.
    if (all.size() % 2)
        all.push_back(0);
    Bytes b(8 + all.size() * 2);
    Put32(b, 0, page);
    Put32(b, 4, uint32_t(b.size()));
    for (size_t i = 0; i < all.size(); ++i)
        Put16(b, 8 + i * 2, all[i]);
    return b;
}
