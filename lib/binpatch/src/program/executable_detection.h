// Finding an executable image's format and disassembling it: every
// disassembler checks the image's headers in a fixed order and the first that
// accepts it wins.
#ifndef BINPATCH_EXECUTABLE_DETECTION_H
#define BINPATCH_EXECUTABLE_DETECTION_H

#include <cstddef>

#include "executablekind.h"
#include "patchstatus.h"

namespace binpatch {

class Disassembler;
class DisassembledProgram;

// A new disassembler that has accepted the image, or null. The caller deletes
// it; it does not own the image.
Disassembler* FindDisassembler(const void* start, size_t length);

// PATCH_OK with the image's kind and the length its headers describe, or
// PATCH_UNKNOWN_EXECUTABLE with UNKNOWN and 0. PATCH_FAILED (UNKNOWN, 0) when
// memory runs out.
PatchStatus DetectExecutableKind(const void* start, size_t length, ExecutableKind* kind,
                                 size_t* detected_length);

// PATCH_OK with a new program that the caller owns (the image must outlive it),
// PATCH_UNKNOWN_EXECUTABLE or PATCH_DISASSEMBLY_FAILED; *program is null on
// failure. Running out of memory is PATCH_DISASSEMBLY_FAILED.
PatchStatus DisassembleExecutable(const void* start, size_t length, DisassembledProgram** program);

// The same for a program that is only trimmed and encoded: where trimming
// leaves it unchanged, it encodes while it is disassembled and keeps no
// instructions (DisassembledProgram::EncodeDirectly).
PatchStatus DisassembleForEncoding(const void* start, size_t length, DisassembledProgram** program);

} // namespace binpatch

#endif
