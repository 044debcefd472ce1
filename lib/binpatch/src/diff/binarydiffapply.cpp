#include "binarydiff.h"

#include "crc.h"
#include "log.h"
#include "logerror.h"
#include "lzmaioout.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace binpatch {
namespace {

// The three areas of a diff body, and the buffers that hold them when they
// were decompressed.
struct DiffAreas {
    ByteSource control;
    ByteSource diff;
    ByteSource extra;
    ByteSink controlBuffer;
    ByteSink diffBuffer;
    ByteSink extraBuffer;
    ByteSink bodyBuffer;
};

// Reads the three lengths and shares the three areas that follow them.
bool ShareUncompressedAreas(ByteSource* body, DiffAreas* areas)
{
    uint32_t controlLength = 0;
    uint32_t diffLength = 0;
    uint32_t extraLength = 0;
    if (!body->ReadVarint32(&controlLength) || !body->ReadVarint32(&diffLength) ||
        !body->ReadVarint32(&extraLength))
        return false;
    const uint64_t total = uint64_t(controlLength) + diffLength + extraLength;
    if (total > body->remaining())
        return false;
    return body->ShareSubstream(controlLength, &areas->control) && body->ShareSubstream(diffLength, &areas->diff) &&
           body->ShareSubstream(extraLength, &areas->extra);
}

// The most bytes a diff of newSize new bytes needs in its areas. Every diff and
// extra byte becomes one new byte. A run takes one control triple of at most
// 15 bytes, and a maker starts a run only where a match ends, so runs of a
// sound diff make several new bytes each; four control bytes per new byte and
// the slack cover every diff worth applying.
struct AreaBounds {
    explicit AreaBounds(uint64_t newSize)
        : control(newSize * kControlBytesPerNewByte + kControlSlack),
          data(newSize),
          body(kLengthsBytes + control + 2 * data)
    {
    }

    static constexpr uint64_t kControlBytesPerNewByte = 4;
    static constexpr uint64_t kControlSlack = 64 * 1024;
    static constexpr uint64_t kLengthsBytes = 15;

    uint64_t control;
    uint64_t data; // the diff area and the extra area each
    uint64_t body; // a method-0 body: lengths and the three areas
};

// The decoded areas must fit their bounds before they are decoded.
bool LocateAreas(ByteSource* diff, uint8_t method, uint32_t newSize, DiffAreas* areas)
{
    const AreaBounds bounds(newSize);
    if (method == kDiffThreeLzma2Blocks) {
        if (!ReadLzma2Block(diff, &areas->controlBuffer, bounds.control) ||
            !ReadLzma2Block(diff, &areas->diffBuffer, bounds.data) ||
            !ReadLzma2Block(diff, &areas->extraBuffer, bounds.data))
            return false;
        areas->control.Init(areas->controlBuffer);
        areas->diff.Init(areas->diffBuffer);
        areas->extra.Init(areas->extraBuffer);
        return true;
    }
    if (method == kDiffOneLzma2Block) {
        if (!ReadLzma2Block(diff, &areas->bodyBuffer, bounds.body))
            return false;
        ByteSource body(areas->bodyBuffer);
        return ShareUncompressedAreas(&body, areas);
    }
    // Shared in place: nothing is decoded or copied.
    return ShareUncompressedAreas(diff, areas);
}

// Old position + diff count + old step in wrapping 32-bit arithmetic.
int32_t AdvanceOldPosition(int32_t position, int32_t diffCount, int32_t step)
{
    const uint32_t sum = uint32_t(position) + uint32_t(diffCount) + uint32_t(step);
    return static_cast<int32_t>(sum);
}

} // namespace

bool ApplyBinaryDiff(ByteSource* old, ByteSource* diff, ByteSink* out, bool withHeader, uint64_t maxNewSize)
{
    MIRELOG_CHECK(out->size() == 0);

    uint32_t expectedCrc = 0;
    if (withHeader) {
        uint8_t magic[kBinaryDiffMagicLength];
        if (!diff->Read(magic, sizeof magic))
            return false;
        if (std::memcmp(magic, kBinaryDiffMagic, sizeof magic) != 0) {
            LogError("Corrupt patch header");
            return false;
        }
        if (!diff->ReadVarint32(&expectedCrc)) {
            LogError("Could not read crc");
            return false;
        }
    }

    uint8_t method = 0;
    if (!diff->Read(&method, 1))
        return false;
    if (method >= kDiffMethodCount) {
        LogError("Invalid compression method");
        return false;
    }
    uint32_t newSize = 0;
    if (!diff->ReadVarint32(&newSize))
        return false;
    if (newSize > maxNewSize) {
        LogError("Diff result of " + std::to_string(newSize) + " bytes exceeds the limit of " +
                 std::to_string(maxNewSize) + " bytes");
        return false;
    }

    DiffAreas areas;
    if (!LocateAreas(diff, method, newSize, &areas))
        return false;

    // Every new byte comes from the diff area or from the extra area, so a
    // declared size beyond both together cannot be reached: reserve no more
    // than the areas can fill.
    const uint64_t reachable = areas.diff.remaining() + areas.extra.remaining();
    if (!out->Reserve(std::min<uint64_t>(newSize, reachable)))
        return false;

    const uint8_t* oldBytes = old->current();
    const uint64_t oldLength = old->remaining();
    int32_t oldPosition = 0;
    while (out->size() < newSize) {
        int32_t diffCount = 0;
        int32_t extraCount = 0;
        int32_t oldStep = 0;
        if (!areas.control.ReadVarint32Signed(&diffCount) || !areas.control.ReadVarint32Signed(&extraCount) ||
            !areas.control.ReadVarint32Signed(&oldStep)) {
            LogError("Corrupt patch reading control");
            return false;
        }
        if (diffCount < 0 || extraCount < 0)
            return false;

        if (uint64_t(diffCount) > newSize - out->size()) {
            LogError("Corrupt patch");
            return false;
        }
        if (uint64_t(diffCount) > areas.diff.remaining())
            return false;
        if (oldPosition < 0 || uint64_t(oldPosition) > oldLength || uint64_t(diffCount) > oldLength - oldPosition)
            return false;
        const uint64_t runStart = out->size();
        if (!out->Write(areas.diff.current(), diffCount))
            return false;
        areas.diff.Skip(diffCount);
        uint8_t* produced = out->data() + runStart;
        const uint8_t* oldRun = oldBytes + oldPosition;
        for (int32_t i = 0; i < diffCount; ++i)
            produced[i] = static_cast<uint8_t>(produced[i] + oldRun[i]);

        if (uint64_t(extraCount) > newSize - out->size()) {
            LogError("Corrupt patch");
            return false;
        }
        if (uint64_t(extraCount) > areas.extra.remaining())
            return false;
        if (!out->Write(areas.extra.current(), extraCount))
            return false;
        areas.extra.Skip(extraCount);

        oldPosition = AdvanceOldPosition(oldPosition, diffCount, oldStep);
    }

    if (withHeader && ComputeCrc32(out->data(), out->size()) != expectedCrc) {
        LogError("crc mismatch");
        return false;
    }
    return true;
}

} // namespace binpatch
