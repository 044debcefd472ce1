/*
 * Encodes and decodes the integers, byte runs and stream sets that the patch formats are built
 * from. A ByteSinkSet gathers output in separate sinks and joins them behind a header of version,
 * count and lengths; ByteSourceSet::Init checks that header and hands out views into the same
 * bytes, which must therefore outlive the set. A nested set has no version field: its lengths go
 * into stream 0 of the outer set and its data is spread over the outer streams by index, so nested
 * sets must be read in the order they were written.
 */
#include "streams.h"

#include "log.h"

#include <cstring>

namespace binpatch {

namespace {

constexpr size_t kMaxVarint32Bytes = 5;

// Emits seven bits at a time, lowest first, with bit 7 set on each byte but the last: 300 becomes
// 0xAC 0x02. A 32-bit value takes at most five bytes, and out must have room for them.
size_t EncodeVarint32(uint32_t value, uint8_t* out)
{
    size_t n = 0;
    while (value >= 0x80u) {
        out[n++] = static_cast<uint8_t>((value & 0x7Fu) | 0x80u);
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

// Maps small magnitudes of either sign to small codes, so that they stay short as varints: 3
// becomes 6, while -3 doubles to 0xFFFFFFFA, whose complement is 5.
uint32_t ZigZagEncode(int32_t value)
{
    const uint32_t doubled = static_cast<uint32_t>(value) << 1;
    return value < 0 ? ~doubled : doubled;
}

int32_t ZigZagDecode(uint32_t u)
{
    // The low bit holds the sign: 5 gives 2 ^ 0xFFFFFFFF = 0xFFFFFFFD, which the return below
    // turns into -2 - 1 = -3.
    const uint32_t v = (u >> 1) ^ (0u - (u & 1u));
    // Two's complement reinterpretation without an implementation-defined cast.
    return v <= 0x7FFFFFFFu ? static_cast<int32_t>(v) : -static_cast<int32_t>(~v) - 1;
}

} // namespace

const uint8_t* ParseVarint32(const uint8_t* p, const uint8_t* end, uint32_t* out)
{
    uint32_t value = 0;
    for (unsigned position = 0; position < 4; ++position) {
        if (p == end)
            return nullptr;
        const uint32_t byte = *p++;
        value |= (byte & 0x7Fu) << (7 * position);
        if ((byte & 0x80u) == 0) {
            *out = value;
            return p;
        }
    }
    if (p == end)
        return nullptr;
    const uint32_t byte = *p++;
    if (byte & 0x80u)
        return nullptr;
    value |= byte << 28; // bits beyond bit 31 are dropped
    *out = value;
    return p;
}

bool ByteSink::Write(const void* data, uint64_t n)
{
    return Append(static_cast<const uint8_t*>(data), n);
}

bool ByteSink::WriteVarint32(uint32_t value)
{
    // With room for the longest form, encode in place.
    if (!IsFailed() && capacity() - size() >= kMaxVarint32Bytes)
        return CommitReserved(EncodeVarint32(value, data() + size()));
    uint8_t bytes[kMaxVarint32Bytes];
    const size_t n = EncodeVarint32(value, bytes);
    return Append(bytes, n);
}

bool ByteSink::WriteVarint32Signed(int32_t value)
{
    return WriteVarint32(ZigZagEncode(value));
}

bool ByteSink::WriteSizeVarint32(uint64_t value)
{
    const uint32_t narrowed_value = static_cast<uint32_t>(value);
    MIRELOG_CHECK_AT(value == narrowed_value, 209);
    return WriteVarint32(narrowed_value);
}

bool ByteSink::WriteBoundedSizeVarint32(uint64_t size)
{
    return size <= kMaxVarint32Size && WriteVarint32(static_cast<uint32_t>(size));
}

bool ByteSink::AppendAndRelease(ByteSink* other)
{
    // Releasing a sink that was appended to itself would drop the bytes just written.
    if (other == this || other->IsFailed())
        return false;
    if (!Append(other->data(), other->size()))
        return false;
    other->Release();
    return true;
}

void ByteSource::Init(const CheckedBuffer<uint8_t>& buffer)
{
    Init(buffer.data(), buffer.size());
}

void ByteSource::Init(const uint8_t* data, uint64_t size)
{
    start_ = data;
    current_ = data;
    end_ = data + size;
}

bool ByteSource::Read(void* destination, uint64_t n)
{
    if (n > remaining())
        return false;
    // An empty source may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0)
        std::memcpy(destination, current_, static_cast<size_t>(n));
    current_ += n;
    return true;
}

bool ByteSource::ReadVarint32(uint32_t* out)
{
    const uint8_t* next = ParseVarint32(current_, end_, out);
    if (!next)
        return false;
    current_ = next;
    return true;
}

bool ByteSource::ReadVarint32Signed(int32_t* out)
{
    uint32_t u = 0;
    if (!ReadVarint32(&u))
        return false;
    *out = ZigZagDecode(u);
    return true;
}

bool ByteSource::Skip(uint64_t n)
{
    if (n > remaining())
        return false;
    current_ += n;
    return true;
}

bool ByteSource::ShareSubstream(uint64_t offset, uint64_t length, ByteSource* out) const
{
    const uint64_t left = remaining();
    // Compared by subtraction because offset + length could wrap: offset 4 with length 2^64 - 2
    // would sum to 2 and seem to fit.
    if (!(offset <= left && length <= left - offset))
        return false;
    out->Init(current_ + offset, length);
    return true;
}

bool ByteSource::ShareSubstream(uint64_t length, ByteSource* out)
{
    if (!ShareSubstream(0, length, out))
        return false;
    current_ += length;
    return true;
}

bool ByteSourceSet::Init(const uint8_t* data, uint64_t size)
{
    ByteSource source(data, size);
    uint32_t version = 0;
    if (!source.ReadVarint32(&version) || version != kStreamSetVersion)
        return false;
    uint32_t count = 0;
    if (!source.ReadVarint32(&count) || count > kMaxStreams)
        return false;
    uint32_t lengths[kMaxStreams];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!source.ReadVarint32(&lengths[i]))
            return false;
        total += lengths[i];
    }
    // The lengths must account for exactly the bytes left. Ten 32-bit lengths cannot overflow
    // total, and once this holds the ShareSubstream calls below cannot fail, so their results are
    // not tested.
    if (source.remaining() != total)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        source.ShareSubstream(lengths[i], &streams_[i]);
    // Clears views that an earlier Init of the same object may have left.
    for (uint64_t i = count; i < kMaxStreams; ++i)
        streams_[i] = ByteSource();
    count_ = count;
    return true;
}

bool ByteSourceSet::Init(const ByteSource& source)
{
    return Init(source.current(), source.remaining());
}

// Takes each inner stream from the front of the outer stream with the same index. The count of
// inner and its streams from k on are not touched, so a newly constructed inner still reports ten
// streams, the rest of them empty.
bool ByteSourceSet::ReadNestedSet(ByteSourceSet* inner)
{
    ByteSource* header = stream(0);
    if (!header)
        return false;
    uint32_t k = 0;
    if (!header->ReadVarint32(&k) || k > kMaxStreams)
        return false;
    uint32_t lengths[kMaxStreams];
    for (uint32_t i = 0; i < k; ++i) {
        if (!header->ReadVarint32(&lengths[i]))
            return false;
    }
    // Starts only after all lengths are read, since stream 0 holds the lengths and, right behind
    // them, the data of inner stream 0.
    for (uint32_t i = 0; i < k; ++i) {
        ByteSource* outer = stream(i);
        if (!outer || !outer->ShareSubstream(lengths[i], &inner->streams_[i]))
            return false;
    }
    return true;
}

bool ByteSourceSet::IsFullyConsumed() const
{
    for (uint64_t i = 0; i < count_; ++i) {
        if (!streams_[i].empty())
            return false;
    }
    return true;
}

void ByteSinkSet::SetCount(uint64_t n)
{
    MIRELOG_CHECK(n <= kMaxStreams);
    count_ = n;
}

bool ByteSinkSet::WriteHeader(ByteSink* out) const
{
    if (!out->WriteVarint32(kStreamSetVersion) || !out->WriteSizeVarint32(count_))
        return false;
    for (uint64_t i = 0; i < count_; ++i) {
        if (!out->WriteBoundedSizeVarint32(streams_[i].size()))
            return false;
    }
    return true;
}

bool ByteSinkSet::SerializeTo(ByteSink* out)
{
    ByteSink header;
    if (!WriteHeader(&header))
        return false;
    // Sums the final size of out, its present bytes included, with a check before each addition,
    // so that one Reserve covers everything before the first append.
    uint64_t total = out->size();
    const uint64_t max = UINT64_MAX;
    if (header.size() > max - total)
        return false;
    total += header.size();
    for (uint64_t i = 0; i < count_; ++i) {
        if (streams_[i].size() > max - total)
            return false;
        total += streams_[i].size();
    }
    if (!out->Reserve(total))
        return false;
    if (!out->AppendAndRelease(&header))
        return false;
    for (uint64_t i = 0; i < count_; ++i) {
        if (!out->AppendAndRelease(&streams_[i]))
            return false;
    }
    return true;
}

// Trailing empty streams are left out, but empty ones in between keep their place: inner sizes 5,
// 0, 7 and then zeros give k = 3, and stream 0 receives the varints 3, 5, 0, 7 ahead of the five
// bytes of inner stream 0.
bool ByteSinkSet::WriteNestedSet(ByteSinkSet* inner)
{
    uint64_t lengths[kMaxStreams];
    uint64_t k = 0;
    for (uint64_t i = 0; i < kMaxStreams; ++i) {
        // A sink whose allocation failed lost its bytes; it must not pass for
        // an empty trailing stream.
        if (i < inner->count_ && inner->streams_[i].IsFailed())
            return false;
        lengths[i] = i < inner->count_ ? inner->streams_[i].size() : 0;
        // Checked before anything is written: the set stays whole.
        if (lengths[i] > kMaxVarint32Size)
            return false;
        if (lengths[i] != 0)
            k = i + 1;
    }
    ByteSink* header = stream(0);
    if (!header || !header->WriteSizeVarint32(k))
        return false;
    for (uint64_t i = 0; i < k; ++i) {
        if (!header->WriteSizeVarint32(lengths[i]))
            return false;
    }
    for (uint64_t i = 0; i < k; ++i) {
        ByteSink* outer = stream(i);
        if (!outer || !outer->AppendAndRelease(&inner->streams_[i]))
            return false;
    }
    return true;
}

} // namespace binpatch
