#include "ensemble_patch_applier.h"

#include "binarydiff.h"
#include "crc.h"
#include "ensemble_patch.h"
#include "executablekind.h"
#include "patcher_x86_32.h"

#include <new>
#include <utility>

namespace binpatch {

namespace {

// Bytes an element description takes at least: kind, offset and length.
constexpr uint64_t kMinDescriptionBytes = 3;

// factor * (a + b) + slack, or the largest value where that does not fit.
uint64_t ScaledBound(uint64_t a, uint64_t b, uint64_t factor, uint64_t slack)
{
    const uint64_t max = UINT64_MAX;
    if (a > max - b || a + b > (max - slack) / factor)
        return max;
    return (a + b) * factor + slack;
}

} // namespace

EnsemblePatchApplier::~EnsemblePatchApplier()
{
    for (TransformationPatcher* patcher : m_patchers)
        delete patcher;
}

PatchStatus EnsemblePatchApplier::ReadHeader(ByteSource* patch)
{
    uint32_t magic = 0;
    if (!patch->ReadVarint32(&magic) || magic != kEnsemblePatchMagic)
        return PATCH_BAD_MAGIC;
    uint32_t version = 0;
    if (!patch->ReadVarint32(&version) || version != kEnsemblePatchVersion)
        return PATCH_BAD_VERSION;
    if (!patch->ReadVarint32(&m_sourceCrc) || !patch->ReadVarint32(&m_targetCrc)
        || !patch->ReadVarint32(&m_finalInputSize))
        return PATCH_BAD_HEADER;
    return PATCH_OK;
}

void EnsemblePatchApplier::SetBase(const ByteSource& old)
{
    m_base = old.current();
    m_baseLength = old.remaining();
}

uint64_t EnsemblePatchApplier::SetBound() const
{
    return ScaledBound(m_baseLength, m_maxNewSize, kSetBytesPerInputByte, kSetSlack);
}

PatchStatus EnsemblePatchApplier::CheckBaseCrc() const
{
    return ComputeCrc32(m_base, m_baseLength) == m_sourceCrc ? PATCH_OK : PATCH_CRC_MISMATCH;
}

PatchStatus EnsemblePatchApplier::ReadElementPatchers(ByteSource* descriptions)
{
    uint32_t count = 0;
    if (!descriptions->ReadVarint32(&count))
        return PATCH_BAD_HEADER;
    // Every element needs its own description bytes; a larger count is a lie
    // that must not size any allocation.
    if (count > descriptions->remaining() / kMinDescriptionBytes)
        return PATCH_BAD_HEADER;
    if (!m_patchers.Reserve(count))
        return PATCH_STREAM_ERROR;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = 0;
        if (!descriptions->ReadVarint32(&kind) || kind < WIN_32_X86 || kind > MACHO_X64)
            return PATCH_BAD_HEADER;
        TransformationPatcher* patcher = new (std::nothrow) PatcherX86_32(m_base, m_baseLength);
        if (!patcher)
            return PATCH_STREAM_ERROR;
        if (!m_patchers.Append(patcher)) {
            delete patcher;
            return PATCH_STREAM_ERROR;
        }
    }
    for (TransformationPatcher* patcher : m_patchers) {
        const PatchStatus status = patcher->ReadElementParameters(descriptions);
        if (status != PATCH_OK)
            return status;
    }
    return descriptions->empty() ? PATCH_OK : PATCH_BAD_HEADER;
}

PatchStatus EnsemblePatchApplier::PredictParameters(ByteSinkSet* predicted)
{
    for (TransformationPatcher* patcher : m_patchers) {
        ByteSinkSet element;
        const PatchStatus status = patcher->PredictElementParameters(&element);
        if (status != PATCH_OK)
            return status;
        if (!predicted->WriteNestedSet(&element))
            return PATCH_STREAM_ERROR;
    }
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::PatchStreamSet(ByteSinkSet* toCorrect, ByteSource* diff,
                                                 ByteSourceSet* corrected, ByteSink* buffer)
{
    ByteSink serialised;
    if (!toCorrect->SerializeTo(&serialised))
        return PATCH_STREAM_ERROR;
    ByteSource old(serialised);
    if (!ApplyBinaryDiff(&old, diff, buffer, false, SetBound()))
        return PATCH_FAILED;
    if (!corrected->Init(buffer->data(), buffer->size()))
        return PATCH_STREAM_ERROR;
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::TransformElements(ByteSourceSet* parameters, ByteSinkSet* transformed)
{
    for (TransformationPatcher* patcher : m_patchers) {
        ByteSourceSet elementParameters;
        if (!parameters->ReadNestedSet(&elementParameters))
            return PATCH_STREAM_ERROR;
        ByteSinkSet element;
        const PatchStatus status = patcher->TransformElement(&elementParameters, &element);
        if (status != PATCH_OK)
            return status;
        if (!elementParameters.IsFullyConsumed())
            return PATCH_TRAILING_DATA;
        if (!transformed->WriteNestedSet(&element))
            return PATCH_STREAM_ERROR;
    }
    return parameters->IsFullyConsumed() ? PATCH_OK : PATCH_TRAILING_DATA;
}

PatchStatus EnsemblePatchApplier::RebuildElements(ByteSourceSet* corrected, ByteSink* finalInput)
{
    // The header's size is only a hint: it reserves no more than the base and
    // the corrected elements can produce.
    uint64_t bound = m_baseLength;
    const uint64_t elementBytes = m_correctedElements.size();
    if (elementBytes > (UINT64_MAX - bound) / kMaxRebuiltBytesPerByte)
        bound = UINT64_MAX;
    else
        bound += elementBytes * kMaxRebuiltBytesPerByte;
    const uint64_t reservation = m_finalInputSize < bound ? m_finalInputSize : bound;
    if (!finalInput->Reserve(finalInput->size() + reservation))
        return PATCH_STREAM_ERROR;
    const uint64_t start = finalInput->size();
    if (!finalInput->Write(m_base, m_baseLength))
        return PATCH_STREAM_ERROR;
    for (TransformationPatcher* patcher : m_patchers) {
        ByteSourceSet element;
        if (!corrected->ReadNestedSet(&element))
            return PATCH_STREAM_ERROR;
        const PatchStatus status = patcher->RebuildElement(&element, finalInput);
        if (status != PATCH_OK)
            return status;
        if (!element.IsFullyConsumed())
            return PATCH_TRAILING_DATA;
    }
    if (!corrected->IsFullyConsumed())
        return PATCH_TRAILING_DATA;
    m_correctedElements.Release();
    // A header that misstates the final input is a damaged patch.
    if (finalInput->size() - start != m_finalInputSize)
        return PATCH_BAD_HEADER;
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::PatchFinalOutput(ByteSource* finalInput, ByteSource* diff,
                                                   ByteSink* output) const
{
    // The result is built apart and handed over only once it has been
    // checked: a failed application leaves the output as it was.
    ByteSink result;
    if (!ApplyBinaryDiff(finalInput, diff, &result, false, m_maxNewSize))
        return PATCH_FAILED;
    if (ComputeCrc32(result.data(), result.size()) != m_targetCrc)
        return PATCH_CRC_MISMATCH;
    if (output->empty() && !output->IsFailed())
        *output = std::move(result);
    else if (!output->AppendAndRelease(&result))
        return PATCH_STREAM_ERROR;
    return PATCH_OK;
}

} // namespace binpatch
