#include "ensemble_patch_applier.h"

#include "binarydiff.h"
#include "crc.h"
#include "ensemble_patch.h"
#include "executablekind.h"
#include "patcher_x86_32.h"

#include <algorithm>
#include <new>
#include <utility>

namespace binpatch {

namespace {

// Bytes that each element's kind takes at least in the descriptions; the
// offset and length that follow are checked when they are read.
constexpr uint64_t kMinKindBytes = 1;

// The smallest executable any disassembler accepts is larger than this (a
// 32-bit Mach-O header alone takes 28 bytes).
constexpr uint64_t kMinElementBytes = 28;

// Bytes held by the sinks of a set.
uint64_t SetSize(ByteSinkSet* set)
{
    uint64_t total = 0;
    for (uint64_t i = 0; i < set->count(); ++i)
        total += set->stream(i)->size();
    return total;
}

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

uint64_t EnsemblePatchApplier::ElementBytesBound() const
{
    return m_baseLength > UINT64_MAX - m_maxNewSize ? UINT64_MAX : m_baseLength + m_maxNewSize;
}

uint64_t EnsemblePatchApplier::FinalInputBound() const
{
    const uint64_t rebuilt = ScaledBound(0, m_maxNewSize, kRebuiltBytesPerNewByte, kSetSlack);
    return rebuilt > UINT64_MAX - m_baseLength ? UINT64_MAX : m_baseLength + rebuilt;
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
    if (count > descriptions->remaining() / kMinKindBytes)
        return PATCH_BAD_HEADER;
    // Nor can more elements than the old and new file hold executables.
    if (count > ElementBytesBound() / kMinElementBytes + 1)
        return PATCH_BAD_BASE_RANGE;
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
    if (!descriptions->empty())
        return PATCH_BAD_HEADER;
    return CheckElementsApart();
}

PatchStatus EnsemblePatchApplier::CheckElementsApart() const
{
    // Each element is worked on in full, so elements that share bytes would
    // multiply the work and memory of one region. Elements must lie apart,
    // except that one may repeat another exactly (the maker pairs one old
    // executable with every new one it resembles); since every element is
    // rebuilt into a part of the new file, the elements together may not be
    // longer than the old file and the largest new file. An empty element
    // counts as one byte: it can never be rebuilt.
    struct Range {
        uint64_t start;
        uint64_t end;
        bool operator<(const Range& other) const
        {
            return start < other.start || (start == other.start && end < other.end);
        }
        bool operator==(const Range& other) const { return start == other.start && end == other.end; }
    };
    CheckedBuffer<Range> ranges;
    if (!ranges.Reserve(m_patchers.size()))
        return PATCH_STREAM_ERROR;
    for (const TransformationPatcher* element : m_patchers) {
        // ReadElementPatchers makes nothing else.
        const PatcherX86_32* patcher = static_cast<const PatcherX86_32*>(element);
        const uint64_t start = patcher->offset();
        const Range range = {start, start + std::max<uint64_t>(patcher->length(), 1)};
        ranges.Append(range);
    }
    std::sort(ranges.begin(), ranges.end());
    const uint64_t maxTotal = ElementBytesBound();
    uint64_t total = 0;
    for (uint64_t i = 0; i < ranges.size(); ++i) {
        const Range& range = ranges[i];
        if (i > 0 && range.start < ranges[i - 1].end && !(range == ranges[i - 1]))
            return PATCH_BAD_BASE_RANGE;
        // Each range lies within the old file (or one byte past it), so the
        // sum stops below the bound long before it could wrap.
        total += range.end - range.start;
        if (total > maxTotal)
            return PATCH_BAD_BASE_RANGE;
    }
    return PATCH_OK;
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
        if (!transformed->WriteNestedSet(&element) || SetSize(transformed) > SetBound())
            return PATCH_STREAM_ERROR;
    }
    return parameters->IsFullyConsumed() ? PATCH_OK : PATCH_TRAILING_DATA;
}

PatchStatus EnsemblePatchApplier::RebuildElements(ByteSourceSet* corrected, ByteSink* finalInput)
{
    // The header's size is only a hint for the reservation: any value
    // applies, and no more than the final input may hold is reserved.
    const uint64_t bound = FinalInputBound();
    const uint64_t reservation = std::min<uint64_t>(m_finalInputSize, bound);
    const uint64_t start = finalInput->size();
    if (start > UINT64_MAX - reservation || !finalInput->Reserve(start + reservation))
        return PATCH_STREAM_ERROR;
    if (!finalInput->Write(m_base, m_baseLength))
        return PATCH_STREAM_ERROR;
    for (TransformationPatcher* patcher : m_patchers) {
        ByteSourceSet element;
        if (!corrected->ReadNestedSet(&element))
            return PATCH_STREAM_ERROR;
        const uint64_t used = finalInput->size() - start;
        if (used > bound)
            return PATCH_ASSEMBLY_FAILED;
        const PatchStatus status = patcher->RebuildElement(&element, finalInput, bound - used);
        if (status != PATCH_OK)
            return status;
        if (!element.IsFullyConsumed())
            return PATCH_TRAILING_DATA;
    }
    if (!corrected->IsFullyConsumed())
        return PATCH_TRAILING_DATA;
    m_correctedElements.Release();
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
