// The state of one ensemble patch application.
#ifndef BINPATCH_ENSEMBLE_PATCH_APPLIER_H
#define BINPATCH_ENSEMBLE_PATCH_APPLIER_H

#include "checkedbuffer.h"
#include "patchstatus.h"
#include "streams.h"

#include <cstdint>

namespace binpatch {

class TransformationPatcher;

class EnsemblePatchApplier {
public:
    // maxNewSize bounds the new file the patch builds.
    explicit EnsemblePatchApplier(uint64_t maxNewSize) : m_maxNewSize(maxNewSize) {}
    ~EnsemblePatchApplier();
    EnsemblePatchApplier(const EnsemblePatchApplier&) = delete;
    EnsemblePatchApplier& operator=(const EnsemblePatchApplier&) = delete;

    // Magic, version, source CRC, target CRC and final-input size.
    PatchStatus ReadHeader(ByteSource* patch);
    // The old input: the source's unread bytes (not copied).
    void SetBase(const ByteSource& old);
    PatchStatus CheckBaseCrc() const;
    // One patcher per element from the element descriptions (stream 0).
    PatchStatus ReadElementPatchers(ByteSource* descriptions);
    PatchStatus PredictParameters(ByteSinkSet* predicted);
    // Serialises the set, applies the diff to it into buffer and parses the
    // result into corrected, which points into buffer.
    PatchStatus PatchStreamSet(ByteSinkSet* toCorrect, ByteSource* diff, ByteSourceSet* corrected,
                               ByteSink* buffer);
    PatchStatus TransformElements(ByteSourceSet* parameters, ByteSinkSet* transformed);
    // Appends the base and every rebuilt element to finalInput.
    PatchStatus RebuildElements(ByteSourceSet* corrected, ByteSink* finalInput);
    // Applies the final diff and checks the result's CRC.
    PatchStatus PatchFinalOutput(ByteSource* finalInput, ByteSource* diff, ByteSink* output) const;

    uint32_t source_crc() const { return m_sourceCrc; }
    uint32_t target_crc() const { return m_targetCrc; }
    uint32_t final_input_size() const { return m_finalInputSize; }
    uint64_t element_count() const { return m_patchers.size(); }
    ByteSink* corrected_parameter_buffer() { return &m_correctedParameters; }
    ByteSink* corrected_element_buffer() { return &m_correctedElements; }

    // Every intermediate set (predicted and corrected parameters, transformed
    // and corrected elements) and the decoded body may hold at most this many
    // bytes per byte of old and new file together, plus the slack: an encoded
    // program takes about one byte per byte of its image (a little more for
    // dense references), and a sound patch's elements lie within the files.
    static constexpr uint64_t kSetBytesPerInputByte = 4;
    static constexpr uint64_t kSetSlack = 1u << 20;
    // The bound above for this application.
    uint64_t SetBound() const;

    // The final input is the old file followed by the rebuilt elements, which
    // become parts of the new file: at most the old file, twice the largest
    // new file and the slack (a rebuilt image may be a little longer than the
    // file it came from).
    static constexpr uint64_t kRebuiltBytesPerNewByte = 2;
    uint64_t FinalInputBound() const;

private:
    uint64_t m_maxNewSize = 0;
    PatchStatus CheckElementsApart() const;
    // The most bytes the elements may cover together: old and new file.
    uint64_t ElementBytesBound() const;

    const uint8_t* m_base = nullptr;
    uint64_t m_baseLength = 0;
    uint32_t m_sourceCrc = 0;
    uint32_t m_targetCrc = 0;
    uint32_t m_finalInputSize = 0;
    CheckedBuffer<TransformationPatcher*> m_patchers;
    ByteSink m_correctedParameters;
    ByteSink m_correctedElements;
};

} // namespace binpatch

#endif
