// The per-element work of an ensemble patch: where the element lies in the old
// file, its parameters, its transformed form and its rebuilt bytes.
#ifndef BINPATCH_TRANSFORMATION_PATCHER_H
#define BINPATCH_TRANSFORMATION_PATCHER_H

#include "patchstatus.h"
#include "streams.h"

namespace binpatch {

// Called for all elements in element order: first ReadElementParameters, then
// PredictElementParameters, then TransformElement, then RebuildElement.
class TransformationPatcher {
public:
    virtual ~TransformationPatcher() = default;

    // Reads the element's place in the old file from the element descriptions.
    virtual PatchStatus ReadElementParameters(ByteSource* descriptions) = 0;
    // Writes the parameters that the patch maker is expected to have predicted.
    virtual PatchStatus PredictElementParameters(ByteSinkSet* predicted) = 0;
    // Writes the element's transformed form, given its corrected parameters.
    virtual PatchStatus TransformElement(ByteSourceSet* parameters, ByteSinkSet* transformed) = 0;
    // Appends the element's bytes rebuilt from its corrected transformed form;
    // an element that could take more than maxBytes fails before it is built.
    virtual PatchStatus RebuildElement(ByteSourceSet* corrected, ByteSink* output, uint64_t maxBytes) = 0;
};

} // namespace binpatch

#endif
