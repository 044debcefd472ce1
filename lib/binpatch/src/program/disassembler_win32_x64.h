/*
 * Binds the shared PE disassembler to its 64-bit form, fixed at construction, and reports the
 * matching kind to callers.
 */
#ifndef BINPATCH_DISASSEMBLER_WIN32_X64_H
#define BINPATCH_DISASSEMBLER_WIN32_X64_H

#include "disassembler_win32.h"

namespace binpatch {

// PE32+ (x86-64) executables and libraries.
class DisassemblerWin32X64 : public DisassemblerWin32 {
public:
    DisassemblerWin32X64(const void* start, size_t length);

    ExecutableKind Kind() const override { return WIN_32_X64; }
};

} // namespace binpatch

#endif
