// The element patcher of every executable kind: the element's transformed
// form is its encoded program.
#ifndef BINPATCH_PATCHER_X86_32_H
#define BINPATCH_PATCHER_X86_32_H

#include "transformation_patcher.h"

#include <boost/noncopyable.hpp>

#include <cstdint>

namespace binpatch {

class PatcherX86_32 : private boost::noncopyable, public TransformationPatcher {
public:
    // The base is the whole old input (not owned, must outlive the patcher).
    PatcherX86_32(const uint8_t* base, uint64_t baseLength);

    // Offset and length (varint32 each); PATCH_BAD_BASE_RANGE when either is
    // missing or the element does not lie inside the base.
    PatchStatus ReadElementParameters(ByteSource* descriptions) override;
    // Predicts no parameters: writes nothing.
    PatchStatus PredictElementParameters(ByteSinkSet* predicted) override;
    // The corrected parameters must be empty (else PATCH_FAILED); writes the
    // element's encoded program as a ten-stream set.
    PatchStatus TransformElement(ByteSourceSet* parameters, ByteSinkSet* transformed) override;
    // Reads an encoded program and appends its assembled bytes, at most
    // maxBytes (else PATCH_ASSEMBLY_FAILED before assembling). The program is
    // assembled straight from the corrected streams, which it does not copy:
    // they are needed until the element is rebuilt.
    PatchStatus RebuildElement(ByteSourceSet* corrected, ByteSink* output, uint64_t maxBytes) override;
    using TransformationPatcher::RebuildElement;

    uint32_t offset() const { return m_offset; }
    uint32_t length() const { return m_length; }

private:
    const uint8_t* m_base;
    uint64_t m_baseLength;
    uint32_t m_offset = 0;
    uint32_t m_length = 0;
};

} // namespace binpatch

#endif
