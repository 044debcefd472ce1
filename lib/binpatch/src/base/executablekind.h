// Formats of executable images that the patch engine recognises. The values
// are stored in patch files and must not change.
#ifndef BINPATCH_EXECUTABLEKIND_H
#define BINPATCH_EXECUTABLEKIND_H

#include <string>

namespace binpatch {

// A fixed int base: any number read from a file or returned by a caller can
// be held in it and named without undefined behaviour.
enum ExecutableKind : int {
    UNKNOWN = 0,
    WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    ELF_32_ARM = 3,
    WIN_32_X64 = 4,
    ELF_64_X64 = 5,
    MACHO_X86 = 6,
    MACHO_X64 = 7
};

// The kind's name; any value outside 1..7 reads as "UNKNOWN".
std::string ExecutableKindName(ExecutableKind kind);

} // namespace binpatch

#endif
