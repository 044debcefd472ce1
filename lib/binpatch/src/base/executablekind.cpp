/*
 * Maps each kind to the spelling of its enumerator through one switch.
 */
#include "executablekind.h"

namespace binpatch {

std::string ExecutableKindName(ExecutableKind kind)
{
    switch (kind) {
    case WIN_32_X86:
        return "WIN_32_X86";
    case EXE_ELF_32_X86:
        return "EXE_ELF_32_X86";
    case ELF_32_ARM:
        return "ELF_32_ARM";
    case WIN_32_X64:
        return "WIN_32_X64";
    case ELF_64_X64:
        return "ELF_64_X64";
    case MACHO_X86:
        return "MACHO_X86";
    case MACHO_X64:
        return "MACHO_X64";
    // UNKNOWN leaves the switch and shares the final return with numbers that have no case, such
    // as 9.
    case UNKNOWN:
        break;
    }
    return "UNKNOWN";
}

} // namespace binpatch
