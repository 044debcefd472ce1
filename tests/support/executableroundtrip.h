// Runs an executable image through the preprocessing pipeline and back:
// disassemble, trim, encode, serialise, read, assemble.
#ifndef TESTS_SUPPORT_EXECUTABLEROUNDTRIP_H
#define TESTS_SUPPORT_EXECUTABLEROUNDTRIP_H

#include "executablekind.h"

namespace binpatch {
class EncodedProgram;
}

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ExecutableRoundTrip {
    binpatch::ExecutableKind kind = binpatch::UNKNOWN;
    size_t length = 0;                 // detected image length
    std::vector<uint8_t> assembled;    // bytes that assembly produced
    std::vector<uint32_t> ops;         // ops of the encoded program read back
    size_t rel32_labels = 0;           // labels left after trimming
    size_t abs32_labels = 0;
};

// Writes an encoded program to its stream form, serialises it, reads it back
// and assembles it; returns the assembled bytes and, when ops is given, the
// ops of the program read back. Takes ownership of encoded (may be null).
// A failed step is a test failure and yields the bytes assembled so far.
std::vector<uint8_t> WriteReadAndAssemble(binpatch::EncodedProgram* encoded,
                                          std::vector<uint32_t>* ops = nullptr);

// Fills result; reports a failed step as a test failure.
void RunExecutableRoundTrip(const std::vector<uint8_t>& image, ExecutableRoundTrip* result);

std::vector<uint8_t> ReadTestFile(const std::string& path);

#endif
