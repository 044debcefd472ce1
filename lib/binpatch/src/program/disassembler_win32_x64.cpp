/*
 * Selects the PE32+ side of the shared disassembler by passing true.
 */
#include "disassembler_win32_x64.h"

namespace binpatch {

DisassemblerWin32X64::DisassemblerWin32X64(const void* start, size_t length)
    : DisassemblerWin32(start, length, true)
{
}

} // namespace binpatch
