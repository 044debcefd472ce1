// Making ensemble patches.
#ifndef BINPATCH_ENSEMBLE_PATCH_MAKER_H
#define BINPATCH_ENSEMBLE_PATCH_MAKER_H

#include "patchstatus.h"
#include "streams.h"

#include <cstdint>

namespace binpatch {

// What the maker found and used.
struct EnsemblePatchReport {
    uint64_t oldElements = 0;  // executables found in the old file
    uint64_t newElements = 0;  // executables found in the new file
    uint64_t usedElements = 0; // elements the patch describes
};

// How the maker works.
struct EnsemblePatchOptions {
    // Look for executables at all; without, the patch has no elements and
    // acts as a plain diff.
    bool findElements = true;
    // Keep the patch without elements when it is smaller.
    bool preferSmaller = true;
};

// Appends to patch an ensemble patch that turns old into target.
//
// The executables of both files are found by detection and paired in file
// order by kind. For each pair the old element's encoded program (as the
// applier will make it) and the new element's encoded program, with its
// labels numbered after the old one's, go into the element correction; the
// new element is rebuilt from its program and must come out byte for byte,
// else the pair is dropped. The final diff runs from the old file followed
// by the rebuilt elements to the new file. The patch is applied once to
// check it; when it does not rebuild the new file, or a patch without
// elements is smaller, the patch without elements is written instead. That
// one is made on a second thread while the element diff is; the bytes written
// do not depend on the timing. A patch whose body is small (a few changed
// bytes in a large file) is also put together in compact forms, and the
// smallest that rebuilds is kept. Safe to call from several threads at once.
PatchStatus CreateEnsemblePatch(const uint8_t* old, uint64_t oldLength, const uint8_t* target,
                                uint64_t targetLength, ByteSink* patch,
                                const EnsemblePatchOptions& options = EnsemblePatchOptions(),
                                EnsemblePatchReport* report = nullptr);

} // namespace binpatch

#endif
