// macho_seeds OUTPUT_DIR
// Writes the generated Mach-O test images, i386 and x86-64, to
// OUTPUT_DIR/macho32_image and OUTPUT_DIR/macho64_image: the linker of the
// fixtures writes no i386 images, so these seed disassemble_fuzzer with one.
#include "support/machobuilder.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: macho_seeds OUTPUT_DIR\n");
        return 2;
    }
    for (bool x64 : {false, true}) {
        const Bytes image = MachOBuilder::TestImage(x64).Build();
        const std::string path = std::string(argv[1]) + (x64 ? "/macho64_image" : "/macho32_image");
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        if (!out) {
            std::fprintf(stderr, "macho_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
