// encoded_program_seeds OUTPUT_DIR EXECUTABLE...
// Writes, for every executable that disassembles, its encoded program as a
// serialised stream set to OUTPUT_DIR/<n>.seed.
#include "disassembled_program.h"
#include "encoded_program.h"
#include "executable_detection.h"
#include "streams.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

// Takes the image through disassembly, label trimming, encoding and stream writing, and returns
// false at the first stage that fails. Both intermediate programs are owned here, so the caller
// keeps only the bytes in out.
bool Serialize(const std::vector<uint8_t>& image, ByteSink* out)
{
    DisassembledProgram* program = nullptr;
    if (DisassembleExecutable(image.data(), image.size(), &program) != PATCH_OK)
        return false;
    EncodedProgram* encoded = nullptr;
    // Trimming comes first because encoding works on the trimmed labels; if it fails, encoding is
    // not tried and encoded stays null.
    const bool encoded_ok = TrimProgramLabels(program) == PATCH_OK &&
                            EncodeDisassembledProgram(program, &encoded) == PATCH_OK;
    DeleteDisassembledProgram(program);
    ByteSinkSet streams;
    const bool ok = encoded_ok && WriteEncodedProgram(encoded, &streams) == PATCH_OK &&
                    streams.SerializeTo(out);
    // Reached on failure too, so that an encoded program whose writing failed is still released.
    DeleteEncodedProgram(encoded);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR EXECUTABLE...\n", argv[0]);
        return 2;
    }
    int written = 0;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. A file that
        // cannot be opened gives an empty image.
        const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        ByteSink out;
        if (!Serialize(image, &out)) {
            std::fprintf(stderr, "%s: not disassembled, skipped\n", argv[i]);
            continue;
        }
        // The number advances only past skipped inputs: if the second of three is skipped, the
        // seeds are 0 and 1.
        const std::string path = std::string(argv[1]) + "/" + std::to_string(written++) + ".seed";
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        // A failed open shows up here as well, since it leaves the stream in a failed state.
        if (!file) {
            std::fprintf(stderr, "%s: cannot write\n", path.c_str());
            return 1;
        }
    }
    return written > 0 ? 0 : 1;
}
