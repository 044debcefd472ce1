// image_seeds OUTPUT_DIR
// Writes generated executable images as seeds for disassemble_fuzzer: the
// Mach-O test images, i386 and x86-64 (the linker of the fixtures writes no
// i386 images), as OUTPUT_DIR/macho32_image and OUTPUT_DIR/macho64_image;
// and images whose code sections overlap (the same bytes, and each a byte
// later than the one before) for Mach-O and PE, as OUTPUT_DIR/*_overlapping_*.
#include "support/machobuilder.h"
#include "support/pebuilder.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kOverlapping = 8;
constexpr size_t kCodeSize = 0x100;

// Calls and jumps, each to the code's first byte at rva, between plain bytes.
Bytes BranchesTo(uint32_t rva)
{
    Bytes code(kCodeSize, 0x90);
    for (size_t at = 0; at + 6 <= kCodeSize; at += 12) {
        code[at] = 0xE8;
        Put32(code, at + 1, uint32_t(rva - (rva + at + 5)));
        code[at + 6] = 0x0F;
        code[at + 7] = 0x84;
        if (at + 12 <= kCodeSize)
            Put32(code, at + 8, uint32_t(rva - (rva + at + 12)));
    }
    return code;
}

Bytes OverlappingMachO(bool x64, bool shifted)
{
    MachOBuilder builder(x64);
    const uint64_t text = x64 ? 0x100000000ull : 0x1000;
    const uint32_t offset = 0x800;
    const Bytes code = BranchesTo(uint32_t(offset));
    std::vector<MachOBuilder::Section> sections;
    for (size_t k = 0; k < kOverlapping; ++k) {
        const size_t skip = shifted ? k : 0;
        sections.push_back({"__text", text + offset + skip, uint32_t(offset + skip),
                            Bytes(code.begin() + skip, code.end()), MachOBuilder::kCodeFlags});
    }
    builder.AddSegment({"__TEXT", text, 0x1000, 0, offset + kCodeSize, sections});
    return builder.Build();
}

Bytes OverlappingPe(bool plus, bool shifted)
{
    const uint32_t rva = 0x1000;
    const Bytes code = BranchesTo(rva);
    std::vector<PeSection> sections;
    for (size_t k = 0; k < kOverlapping; ++k) {
        const uint32_t skip = shifted ? uint32_t(k) : 0;
        sections.push_back({".text", rva + skip, 0x400 + skip, Bytes(code.begin() + skip, code.end())});
    }
    return BuildPe(plus, plus ? 0x140000000ull : 0x400000, sections, 0, 0);
}

bool Write(const std::string& path, const Bytes& image)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!out)
        std::fprintf(stderr, "image_seeds: cannot write %s\n", path.c_str());
    return bool(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: image_seeds OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    for (bool x64 : {false, true}) {
        const std::string bits = x64 ? "64" : "32";
        ok = Write(dir + "/macho" + bits + "_image", MachOBuilder::TestImage(x64).Build()) && ok;
        for (bool shifted : {false, true}) {
            const std::string how = shifted ? "_overlapping_shifted" : "_overlapping_same";
            ok = Write(dir + "/macho" + bits + how, OverlappingMachO(x64, shifted)) && ok;
            ok = Write(dir + "/pe" + bits + how, OverlappingPe(x64, shifted)) && ok;
        }
    }
    return ok ? 0 : 1;
}
