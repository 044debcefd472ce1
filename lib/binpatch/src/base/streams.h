// In-memory byte streams of the patch engine: an append-only byte sink, a read
// cursor over bytes owned elsewhere, varint32 and stream sets of up to ten
// streams (nestable).
#ifndef BINPATCH_STREAMS_H
#define BINPATCH_STREAMS_H

#include "checkedbuffer.h"

#include <cstdint>

namespace binpatch {

// Version field that starts every serialised stream set.
constexpr uint32_t kStreamSetVersion = 20090218;
// Most streams a set can hold.
constexpr uint64_t kMaxStreams = 10;
// Largest size a varint32 field can hold.
constexpr uint64_t kMaxVarint32Size = 0xFFFFFFFFu;

// Parses a varint32 in [p, end). Returns the position after it, or null when
// the bytes end first or a fifth byte has bit 7 set; *out is written only on
// success.
const uint8_t* ParseVarint32(const uint8_t* p, const uint8_t* end, uint32_t* out);

// Append-only byte output. Every write returns false on failure; a failed
// allocation leaves the sink failed and empty for good.
class ByteSink : public CheckedBuffer<uint8_t> {
public:
    bool Write(const void* data, uint64_t n);
    bool WriteVarint32(uint32_t value);
    bool WriteVarint32Signed(int32_t value);
    // The size must fit in 32 bits; a larger one is a failed internal check.
    bool WriteSizeVarint32(uint64_t size);
    // For sizes that input can drive: one that does not fit in 32 bits fails
    // the write and leaves the sink as it was.
    bool WriteBoundedSizeVarint32(uint64_t size);
    // Appends all of other's bytes and then releases other's array. On
    // failure (a failed other included) other is left as it was.
    bool AppendAndRelease(ByteSink* other);
};

// Read cursor over memory that it does not own. Every read returns false
// without moving and without writing any output when it cannot be done.
class ByteSource {
public:
    ByteSource() = default;
    ByteSource(const uint8_t* data, uint64_t size) { Init(data, size); }
    explicit ByteSource(const CheckedBuffer<uint8_t>& buffer) { Init(buffer); }

    void Init(const CheckedBuffer<uint8_t>& buffer);
    void Init(const uint8_t* data, uint64_t size);

    bool Read(void* destination, uint64_t n);
    bool ReadVarint32(uint32_t* out);
    bool ReadVarint32Signed(int32_t* out);
    bool Skip(uint64_t n);
    // View of the length bytes that start offset bytes after the cursor; this
    // source does not move.
    bool ShareSubstream(uint64_t offset, uint64_t length, ByteSource* out) const;
    // View of the next length bytes; this source advances past them.
    bool ShareSubstream(uint64_t length, ByteSource* out);

    const uint8_t* start() const { return start_; }
    const uint8_t* current() const { return current_; }
    const uint8_t* end() const { return end_; }
    // Unread bytes.
    uint64_t remaining() const { return static_cast<uint64_t>(end_ - current_); }
    bool empty() const { return current_ == end_; }
    // Bytes from start to end.
    uint64_t OriginalLength() const { return static_cast<uint64_t>(end_ - start_); }

private:
    const uint8_t* start_ = nullptr;
    const uint8_t* end_ = nullptr;
    const uint8_t* current_ = nullptr;
};

// Reader of a serialised stream set. The streams point into the parsed bytes;
// nothing is copied and nothing is owned.
class ByteSourceSet {
public:
    ByteSourceSet() = default;

    bool Init(const uint8_t* data, uint64_t size);
    // Parses the source's unread bytes; the source does not advance.
    bool Init(const ByteSource& source);
    bool Init(const ByteSource* source) { return Init(*source); }

    // Stream i, or null for i >= count.
    ByteSource* stream(uint64_t i) { return i < count_ ? &streams_[i] : nullptr; }
    uint64_t count() const { return count_; }

    // Reads one nested set from this set's streams into inner.
    bool ReadNestedSet(ByteSourceSet* inner);
    // True when every stream i < count has been read to its end.
    bool IsFullyConsumed() const;

private:
    uint64_t count_ = kMaxStreams;
    ByteSource streams_[kMaxStreams];
};

// Writer of a stream set. Owns its sinks.
class ByteSinkSet {
public:
    ByteSinkSet() = default;
    ByteSinkSet(const ByteSinkSet&) = delete;
    ByteSinkSet& operator=(const ByteSinkSet&) = delete;

    // Number of streams to write, at most kMaxStreams.
    void SetCount(uint64_t n);
    uint64_t count() const { return count_; }
    // Sink i, or null for i >= count.
    ByteSink* stream(uint64_t i) { return i < count_ ? &streams_[i] : nullptr; }

    // Appends the version, the count and the count stream sizes; false when
    // a stream holds 2^32 bytes or more.
    bool WriteHeader(ByteSink* out) const;
    // Appends the whole set to out and empties this set's sinks (false as
    // WriteHeader, with nothing appended).
    bool SerializeTo(ByteSink* out);
    // Appends inner to this set as a nested set and empties the inner sinks
    // it used; false, with nothing appended, when an inner stream holds 2^32
    // bytes or more.
    bool WriteNestedSet(ByteSinkSet* inner);

private:
    uint64_t count_ = kMaxStreams;
    ByteSink streams_[kMaxStreams];
};

} // namespace binpatch

#endif
