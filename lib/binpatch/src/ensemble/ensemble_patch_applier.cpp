#include "ensemble_patch_applier.h"

#include "binarydiff.h"
#include "crc.h"
#include "ensemble_patch.h"
#include "executablekind.h"
#include "freedmemory.h"
#include "patcher_x86_32.h"

#include <functional>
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
    // The diff reads the set as it would be serialised, its header and then
    // its streams, without copying them into one buffer.
    ByteSink header;
    if (!toCorrect->WriteHeader(&header))
        return PATCH_STREAM_ERROR;
    SplitBytes old(header.data(), header.size());
    for (uint64_t i = 0; i < toCorrect->count(); ++i) {
        const ByteSink* stream = toCorrect->stream(i);
        if (stream->IsFailed() || !old.Append(stream->data(), stream->size()))
            return PATCH_STREAM_ERROR;
    }
    if (!ApplyBinaryDiff(old, diff, buffer, false, SetBound()))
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

PatchStatus EnsemblePatchApplier::RebuildElements(ByteSourceSet* corrected, ByteSink* rebuilt)
{
    // The header's size is only a hint: it reserves no more than the
    // corrected elements can produce.
    const uint64_t elementBytes = m_correctedElements.size();
    const uint64_t bound = elementBytes > UINT64_MAX / kMaxRebuiltBytesPerByte
        ? UINT64_MAX
        : elementBytes * kMaxRebuiltBytesPerByte;
    const uint64_t wanted = m_finalInputSize > m_baseLength ? m_finalInputSize - m_baseLength : 0;
    const uint64_t reservation = wanted < bound ? wanted : bound;
    if (!rebuilt->Reserve(rebuilt->size() + reservation))
        return PATCH_STREAM_ERROR;
    const uint64_t start = rebuilt->size();
    // Once the last element's program has been read, the corrected elements
    // are not needed while it is assembled: what the checks below look at is
    // taken first, and then the buffer goes.
    bool released = false;
    bool elementUsedUp = false;
    bool setUsedUp = false;
    for (uint64_t i = 0; i < m_patchers.size(); ++i) {
        ByteSourceSet element;
        if (!corrected->ReadNestedSet(&element))
            return PATCH_STREAM_ERROR;
        std::function<void()> release;
        if (i + 1 == m_patchers.size()) {
            release = [&]() {
                elementUsedUp = element.IsFullyConsumed();
                setUsedUp = corrected->IsFullyConsumed();
                m_correctedElements.Release();
                ReturnFreedMemory();
                released = true;
            };
        }
        const PatchStatus status = m_patchers[i]->RebuildElement(&element, rebuilt, release);
        if (status != PATCH_OK)
            return status;
        if (!(released ? elementUsedUp : element.IsFullyConsumed()))
            return PATCH_TRAILING_DATA;
    }
    if (!(released ? setUsedUp : corrected->IsFullyConsumed()))
        return PATCH_TRAILING_DATA;
    m_correctedElements.Release();
    // A header that misstates the final input is a damaged patch.
    if (m_baseLength + (rebuilt->size() - start) != m_finalInputSize)
        return PATCH_BAD_HEADER;
    return PATCH_OK;
}

SplitBytes EnsemblePatchApplier::FinalInput(const ByteSink& rebuilt) const
{
    return SplitBytes(m_base, m_baseLength, rebuilt.data(), rebuilt.size());
}

PatchStatus EnsemblePatchApplier::PatchFinalOutput(const SplitBytes& finalInput, ByteSource* diff,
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

PatchStatus EnsemblePatchApplier::PatchFinalOutput(const SplitBytes& finalInput, ByteSource* diff,
                                                   ByteOutput* output) const
{
    uint32_t crc = 0;
    if (!ApplyBinaryDiff(finalInput, diff, output, false, m_maxNewSize, &crc))
        return PATCH_FAILED;
    return crc == m_targetCrc ? PATCH_OK : PATCH_CRC_MISMATCH;
}

} // namespace binpatch
