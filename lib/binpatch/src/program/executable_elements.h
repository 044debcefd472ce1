// Finding the executable images inside a file, as the elements of an
// ensemble patch.
#ifndef BINPATCH_EXECUTABLE_ELEMENTS_H
#define BINPATCH_EXECUTABLE_ELEMENTS_H

#include "executablekind.h"
#include "patchstatus.h"

#include <cstdint>
#include <vector>

namespace binpatch {

struct ExecutableElement {
    uint64_t offset = 0;
    uint64_t length = 0;
    ExecutableKind kind = UNKNOWN;
};

// Appends every image that detection accepts, in file order and without
// overlaps: at each place where an image's magic number starts, the image
// runs for the length its headers describe, and the search goes on behind it.
// PATCH_OK, or PATCH_FAILED when memory runs out.
PatchStatus FindExecutableElements(const uint8_t* data, uint64_t length, std::vector<ExecutableElement>* elements);

} // namespace binpatch

#endif
