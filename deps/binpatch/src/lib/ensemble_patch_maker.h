// Making ensemble patches.
#ifndef BINPATCH_ENSEMBLE_PATCH_MAKER_H
#define BINPATCH_ENSEMBLE_PATCH_MAKER_H

#include "patchstatus.h"
#include "streams.h"

#include <cstdint>

namespace binpatch {

// Appends to patch an ensemble patch that turns old into target.
PatchStatus CreateEnsemblePatch(const uint8_t* old, uint64_t oldLength, const uint8_t* target,
                                uint64_t targetLength, ByteSink* patch);

} // namespace binpatch

#endif
