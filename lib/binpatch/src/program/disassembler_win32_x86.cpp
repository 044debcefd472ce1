/*
 * Selects the PE32 side of the shared disassembler by passing false.
 */
#include "disassembler_win32_x86.h"

namespace binpatch {

DisassemblerWin32X86::DisassemblerWin32X86(const void* start, size_t length)
    : DisassemblerWin32(start, length, false)
{
}

} // namespace binpatch
