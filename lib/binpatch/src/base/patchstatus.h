// Result codes of every patch, transform and program operation. The values
// are part of the patch formats and of the interface to the update engine.
#ifndef BINPATCH_PATCHSTATUS_H
#define BINPATCH_PATCHSTATUS_H

namespace binpatch {

// A fixed int base: any number read from a file or returned by a caller can
// be held in it and named without undefined behaviour.
enum PatchStatus : int {
    PATCH_OK = 1,
    PATCH_FAILED = 2,
    PATCH_OPEN_ERROR = 3,
    PATCH_IO_ERROR = 4,
    PATCH_BAD_MAGIC = 5,
    PATCH_BAD_VERSION = 6,
    PATCH_BAD_HEADER = 7,
    PATCH_CRC_MISMATCH = 8,
    PATCH_BAD_BASE_RANGE = 12,
    PATCH_STREAM_ERROR = 20,
    PATCH_TRAILING_DATA = 21,
    PATCH_READ_PROGRAM_FAILED = 23,
    PATCH_UNKNOWN_EXECUTABLE = 24,
    PATCH_DISASSEMBLY_FAILED = 25,
    PATCH_ASSEMBLY_FAILED = 26,
    PATCH_TRIM_FAILED = 28
};

} // namespace binpatch

#endif
