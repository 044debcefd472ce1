/*
 * Binds the shared PE disassembler to its 32-bit form, fixed at construction, and reports the
 * matching kind to callers.
 */
#ifndef BINPATCH_DISASSEMBLER_WIN32_X86_H
#define BINPATCH_DISASSEMBLER_WIN32_X86_H

#include "disassembler_win32.h"

namespace binpatch {

// PE32 (i386) executables and libraries.
class DisassemblerWin32X86 : public DisassemblerWin32 {
public:
    DisassemblerWin32X86(const void* start, size_t length);

    ExecutableKind Kind() const override { return WIN_32_X86; }
};

} // namespace binpatch

#endif
