// Feeds arbitrary bytes to executable detection and disassembly and, when an
// image disassembles, through trimming, encoding, serialising, reading back
// and assembling, as packing a preprocessed file does. The program read back
// must assemble to exactly the bytes that the program assembled before
// serialising gave.
#include "disassembled_program.h"
#include "encoded_program.h"
#include "executable_detection.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace binpatch;

namespace {

void EncodeAndAssemble(DisassembledProgram* program)
{
    if (TrimProgramLabels(program) != PATCH_OK)
        return;
    EncodedProgram* encoded = nullptr;
    if (EncodeDisassembledProgram(program, &encoded) != PATCH_OK)
        return;
    ByteSinkSet streams;
    const bool written = WriteEncodedProgram(encoded, &streams) == PATCH_OK;
    ByteSink assembled;
    const bool assembledOk = AssembleEncodedProgram(encoded, &assembled) == PATCH_OK;
    DeleteEncodedProgram(encoded);
    ByteSink serialized;
    if (!written || !streams.SerializeTo(&serialized))
        return;
    ByteSourceSet sources;
    EncodedProgram* read = nullptr;
    // What was written must read back.
    if (!sources.Init(serialized.data(), serialized.size()) || ReadEncodedProgram(&sources, &read) != PATCH_OK)
        __builtin_trap();
    ByteSink again;
    const bool againOk = AssembleEncodedProgram(read, &again) == PATCH_OK;
    DeleteEncodedProgram(read);
    if (assembledOk != againOk ||
        (assembledOk && (again.size() != assembled.size() ||
                         (assembled.size() != 0 && std::memcmp(again.data(), assembled.data(), assembled.size()) != 0))))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ExecutableKind kind = UNKNOWN;
    size_t length = 0;
    if (DetectExecutableKind(data, size, &kind, &length) == PATCH_OK && length > size)
        __builtin_trap(); // the detected length never exceeds the input
    DisassembledProgram* program = nullptr;
    if (DisassembleExecutable(data, size, &program) == PATCH_OK)
        EncodeAndAssemble(program);
    DeleteDisassembledProgram(program);
    return 0;
}
