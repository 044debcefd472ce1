#include "binarydiff.h"

#include "crc.h"
#include "log.h"
#include "logerror.h"
#include "lzma2blockreader.h"
#include "lzmaioout.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace binpatch {
namespace {

// The diff or the extra area of a diff body: bytes in place, or an LZMA2
// block decoded while the runs read it.
class AreaReader {
public:
    void Share(const ByteSource& bytes) { bytes_ = bytes; }
    bool Open(ByteSource* diff, uint64_t maxSize)
    {
        isBlock_ = true;
        return block_.Open(diff, maxSize);
    }

    uint64_t remaining() const { return isBlock_ ? block_.remaining() : bytes_.remaining(); }
    // The next bytes (at least one; remaining() must not be 0), or null when
    // the block failed to decode.
    const uint8_t* Peek(uint64_t* available)
    {
        if (isBlock_)
            return block_.Peek(available);
        *available = bytes_.remaining();
        return bytes_.current();
    }
    void Skip(uint64_t n)
    {
        if (isBlock_)
            block_.Skip(n);
        else
            bytes_.Skip(n);
    }
    // A block must decode to its end even where the runs did not read it.
    bool Finish() { return !isBlock_ || block_.Finish(); }

private:
    ByteSource bytes_;
    bool isBlock_ = false;
    Lzma2BlockReader block_;
};

// The three areas of a diff body, and the buffers that hold them when they
// were decompressed whole.
struct DiffAreas {
    ByteSource control;
    AreaReader diff;
    AreaReader extra;
    ByteSink controlBuffer;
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
    ByteSource diff;
    ByteSource extra;
    if (!body->ShareSubstream(controlLength, &areas->control) || !body->ShareSubstream(diffLength, &diff) ||
        !body->ShareSubstream(extraLength, &extra))
        return false;
    areas->diff.Share(diff);
    areas->extra.Share(extra);
    return true;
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

// The decoded areas must fit their bounds before they are decoded. The
// control area, which steers the runs, is decoded whole first; the diff and
// extra areas, as large as the result, only while the runs read them.
bool LocateAreas(ByteSource* diff, uint8_t method, uint32_t newSize, DiffAreas* areas)
{
    const AreaBounds bounds(newSize);
    if (method == kDiffThreeLzma2Blocks) {
        if (!ReadLzma2Block(diff, &areas->controlBuffer, bounds.control) ||
            !areas->diff.Open(diff, bounds.data) || !areas->extra.Open(diff, bounds.data))
            return false;
        areas->control.Init(areas->controlBuffer);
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

// Adds the old bytes [position, position + n), which lie inside the old
// input, to the n bytes at p; the range may run over several pieces.
void AddOldBytes(uint8_t* p, const SplitBytes& old, uint64_t position, uint64_t n)
{
    for (int i = 0; n > 0 && i < old.count(); ++i) {
        const uint64_t size = old.piece_size(i);
        if (position >= size) {
            position -= size;
            continue;
        }
        const uint64_t inPiece = std::min(n, size - position);
        const uint8_t* from = old.piece(i) + position;
        for (uint64_t k = 0; k < inPiece; ++k)
            p[k] = static_cast<uint8_t>(p[k] + from[k]);
        p += inPiece;
        n -= inPiece;
        position = 0;
    }
}

// The new bytes collected in a sink, reserved once.
class SinkTarget {
public:
    explicit SinkTarget(ByteSink* out) : out_(out) {}

    bool Start(uint64_t reservation) { return out_->Reserve(reservation); }
    uint64_t size() const { return out_->size(); }
    // Appends up to n bytes from data (here all of them) and tells where they
    // now lie, so that old bytes can be added in place.
    uint8_t* Append(const uint8_t* data, uint64_t n, uint64_t* taken)
    {
        const uint64_t start = out_->size();
        if (!out_->Write(data, n))
            return nullptr;
        *taken = n;
        return out_->data() + start;
    }
    bool Finish() { return true; }
    uint32_t Crc() const { return ComputeCrc32(out_->data(), out_->size()); }

private:
    ByteSink* out_;
};

// The new bytes handed on in pieces of at most kPiece bytes, with their CRC
// kept on the way.
class StreamTarget {
public:
    static constexpr uint64_t kPiece = uint64_t(1) << 20;

    explicit StreamTarget(ByteOutput* out) : out_(out) {}

    bool Start(uint64_t reservation) { return piece_.Reserve(std::min(std::max<uint64_t>(reservation, 1), kPiece)); }
    uint64_t size() const { return handedOn_ + piece_.size(); }
    uint8_t* Append(const uint8_t* data, uint64_t n, uint64_t* taken)
    {
        if (piece_.size() == piece_.capacity() && !Flush())
            return nullptr;
        const uint64_t start = piece_.size();
        *taken = std::min(n, piece_.capacity() - start);
        if (!piece_.Append(data, *taken))
            return nullptr;
        return piece_.data() + start;
    }
    bool Finish() { return Flush(); }
    uint32_t Crc() const { return crc_; }

private:
    bool Flush()
    {
        if (piece_.empty())
            return true;
        crc_ = ContinueCrc32(crc_, piece_.data(), piece_.size());
        if (!out_->Write(piece_.data(), piece_.size()))
            return false;
        handedOn_ += piece_.size();
        piece_.Resize(0, 0);
        return true;
    }

    ByteOutput* out_;
    ByteSink piece_;
    uint64_t handedOn_ = 0;
    uint32_t crc_ = kCrc32OfNothing;
};

// Appends the area's next n bytes to the target, adding the old bytes from
// position to them when old is given.
template <class Target>
bool AppendRun(Target* target, AreaReader* area, uint64_t n, const SplitBytes* old, uint64_t position)
{
    while (n > 0) {
        uint64_t available = 0;
        const uint8_t* data = area->Peek(&available);
        if (!data)
            return false;
        uint64_t left = std::min(n, available);
        area->Skip(left);
        n -= left;
        while (left > 0) {
            uint64_t taken = 0;
            uint8_t* placed = target->Append(data, left, &taken);
            if (!placed)
                return false;
            if (old)
                AddOldBytes(placed, *old, position, taken);
            data += taken;
            position += taken;
            left -= taken;
        }
    }
    return true;
}

template <class Target>
bool Apply(const SplitBytes& old, ByteSource* diff, Target* out, bool withHeader, uint64_t maxNewSize)
{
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
    if (!out->Start(std::min<uint64_t>(newSize, reachable)))
        return false;

    const uint64_t oldLength = old.size();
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
        if (!AppendRun(out, &areas.diff, uint64_t(diffCount), &old, uint64_t(oldPosition)))
            return false;

        if (uint64_t(extraCount) > newSize - out->size()) {
            LogError("Corrupt patch");
            return false;
        }
        if (uint64_t(extraCount) > areas.extra.remaining())
            return false;
        if (!AppendRun(out, &areas.extra, uint64_t(extraCount), nullptr, 0))
            return false;

        oldPosition = AdvanceOldPosition(oldPosition, diffCount, oldStep);
    }

    if (!areas.diff.Finish() || !areas.extra.Finish() || !out->Finish())
        return false;
    if (withHeader && out->Crc() != expectedCrc) {
        LogError("crc mismatch");
        return false;
    }
    return true;
}

} // namespace

bool ApplyBinaryDiff(ByteSource* old, ByteSource* diff, ByteSink* out, bool withHeader, uint64_t maxNewSize)
{
    return ApplyBinaryDiff(SplitBytes(old->current(), old->remaining()), diff, out, withHeader, maxNewSize);
}

bool ApplyBinaryDiff(const SplitBytes& old, ByteSource* diff, ByteSink* out, bool withHeader, uint64_t maxNewSize)
{
    MIRELOG_CHECK(out->size() == 0);
    SinkTarget target(out);
    return Apply(old, diff, &target, withHeader, maxNewSize);
}

bool ApplyBinaryDiff(const SplitBytes& old, ByteSource* diff, ByteOutput* out, bool withHeader, uint64_t maxNewSize,
                     uint32_t* crc)
{
    StreamTarget target(out);
    if (!Apply(old, diff, &target, withHeader, maxNewSize))
        return false;
    if (crc)
        *crc = target.Crc();
    return true;
}

} // namespace binpatch
