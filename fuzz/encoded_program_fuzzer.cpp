// Feeds arbitrary bytes to the reader of serialised encoded programs and
// assembles whatever it accepts.
#include "encoded_program.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>

using namespace binpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteSourceSet sources;
    if (!sources.Init(data, size))
        return 0;
    EncodedProgram* program = nullptr;
    if (ReadEncodedProgram(&sources, &program) == PATCH_OK) {
        ByteSink output;
        AssembleEncodedProgram(program, &output);
    }
    DeleteEncodedProgram(program);
    return 0;
}
