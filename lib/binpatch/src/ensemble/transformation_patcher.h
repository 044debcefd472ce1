// The per-element work of an ensemble patch: where the element lies in the old
// file, its parameters, its transformed form and its rebuilt bytes.
#ifndef BINPATCH_TRANSFORMATION_PATCHER_H
#define BINPATCH_TRANSFORMATION_PATCHER_H

#include "patchstatus.h"
#include "streams.h"

#include <functional>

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
    // The same, calling formRead once the form has been read in full, before
    // the bytes are assembled: the caller may then release the bytes the form
    // lies in. A patcher that cannot tell never calls it.
    virtual PatchStatus RebuildElement(ByteSourceSet* corrected, ByteSink* output, uint64_t maxBytes,
                                       const std::function<void()>& formRead)
    {
        (void)formRead;
        return RebuildElement(corrected, output, maxBytes);
    }
};

} // namespace binpatch

#endif
