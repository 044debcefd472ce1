/*
 * Pins down the byte format and the failure behaviour of the stream classes. Values are written to
 * a growable ByteSink, a ByteSinkSet joins several sinks into one serialized block, and a
 * ByteSourceSet splits such a block into bounded ByteSource views over the caller's bytes. Sets
 * can be nested: the inner header goes to outer stream 0 and the inner data to the outer streams
 * of the same index, so nested sets are read back in the order they were written. A sink whose
 * allocation failed stays failed, and the tests check that this is reported instead of being taken
 * for emptiness.
 */
#include "streams.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

#include "log.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

using binpatch::ByteSink;
using binpatch::ByteSinkSet;
using binpatch::ByteSource;
using binpatch::ByteSourceSet;
using binpatch::CheckedBuffer;

namespace {

Bytes Varint(uint32_t value)
{
    ByteSink sink;
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(sink.WriteVarint32(value));
    return Contents(sink);
}

Bytes SignedVarint(int32_t value)
{
    ByteSink sink;
    EXPECT_TRUE(sink.WriteVarint32Signed(value));
    return Contents(sink);
}

} // namespace

// Each byte carries seven bits, lowest group first, and the top bit says that another byte
// follows. 300 is 2 * 128 + 44, so it becomes 0x2C with the top bit set (0xAC), then 0x02. The
// values sit on both sides of the points where a further byte is needed, and the last one encodes
// to the four bytes that open the stream set headers in the tests below.
TEST(BinpatchVarint, WritesShortestForm)
{
    const struct {
        uint32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {(1u << 21) - 1, {0xFF, 0xFF, 0x7F}},
        {(1u << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
        {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {20090218u, {0xEA, 0x9A, 0xCA, 0x09}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Varint(c.value), c.bytes) << c.value;
        ByteSource source(c.bytes.data(), c.bytes.size());
        uint32_t value = 0;
        ASSERT_TRUE(source.ReadVarint32(&value)) << c.value;
        EXPECT_EQ(value, c.value);
        EXPECT_TRUE(source.empty());
    }
}

// The reader is more lenient than the writer: a zero padded out to five bytes is accepted. A fifth
// byte with its top bit set is an error, as is input that ends while a further byte is still
// announced.
TEST(BinpatchVarint, ReadsOddAndRejectsTruncatedForms)
{
    const struct {
        Bytes bytes;
        bool ok;
        uint32_t value;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 4294967295u}, // bits 4..6 of the fifth byte dropped
        {{0x80, 0x80, 0x80, 0x80, 0x00}, true, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x80}, false, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF}, false, 0},
        {{0x80, 0x80}, false, 0},
        {{0x80}, false, 0},
        {{}, false, 0},
    };
    for (const auto& c : cases) {
        ByteSource source(c.bytes.data(), c.bytes.size());
        // A recognisable start value, so that a failed read which still wrote its output would be
        // noticed.
        uint32_t value = 12345;
        EXPECT_EQ(source.ReadVarint32(&value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_TRUE(source.empty());
        } else {
            EXPECT_EQ(value, 12345u) << "output written on failure";
            EXPECT_EQ(source.current(), source.start()) << "cursor moved on failure";
        }
        EXPECT_EQ(binpatch::ParseVarint32(c.bytes.data(), c.bytes.data() + c.bytes.size(), &value) != nullptr,
                  c.ok);
    }
}

// Signed values are folded so that small magnitudes stay short: n >= 0 maps to 2n and n < 0 to -2n
// - 1. Thus -2 is stored as 3, and the minimum becomes 4294967295, which still fits five bytes.
TEST(BinpatchVarint, ZigZagExtremes)
{
    const struct {
        int32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {-2, {0x03}},
        {2, {0x04}},
        {std::numeric_limits<int32_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
        {std::numeric_limits<int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignedVarint(c.value), c.bytes) << c.value;
        ByteSource source(c.bytes.data(), c.bytes.size());
        int32_t value = 0;
        ASSERT_TRUE(source.ReadVarint32Signed(&value));
        EXPECT_EQ(value, c.value);
    }
}

// Capacity starts at 256 bytes and doubles until the request fits, so one byte gives 256 and 300
// bytes give 512. An empty write allocates nothing.
TEST(BinpatchByteSink, GrowsFromMinimumByDoubling)
{
    ByteSink sink;
    EXPECT_TRUE(sink.Write(nullptr, 0));
    EXPECT_EQ(sink.data(), nullptr);
    EXPECT_EQ(sink.capacity(), 0u);

    const Bytes big(300, 0x5A);
    ASSERT_TRUE(sink.Write(big.data(), big.size()));
    EXPECT_EQ(sink.capacity(), 512u);
    ByteSink small;
    ASSERT_TRUE(small.Write("x", 1));
    EXPECT_EQ(small.capacity(), 256u);

    // Growing fills just the new bytes, here 300 to 999, with the given value. Shrinking keeps the
    // leading bytes, so index 9 still holds 0x5A afterwards.
    ASSERT_TRUE(sink.Resize(1000, 7));
    EXPECT_EQ(sink.size(), 1000u);
    EXPECT_EQ(sink[999], 7);
    ASSERT_TRUE(sink.Resize(10, 0));
    EXPECT_EQ(sink.size(), 10u);
    EXPECT_EQ(sink[9], 0x5A);

    // Release gives the array back without marking the sink as failed, unlike a failed allocation,
    // which also leaves no data.
    sink.Release();
    EXPECT_EQ(sink.data(), nullptr);
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_EQ(sink.capacity(), 0u);
    EXPECT_FALSE(sink.IsFailed());
}

TEST(BinpatchByteSink, FailedAllocationLeavesSinkFailedAndEmptyForGood)
{
    ByteSink sink;
    ASSERT_TRUE(sink.Write("abc", 3));
    // The failed allocation also discards the three bytes already written. The state is recorded
    // in the capacity field, which then holds a reserved mark instead of a real capacity.
    EXPECT_FALSE(sink.Reserve(std::numeric_limits<uint64_t>::max()));
    EXPECT_TRUE(sink.IsFailed());
    EXPECT_EQ(sink.data(), nullptr);
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_EQ(sink.capacity(), binpatch::kCheckedBufferFailed);

    // Even a write of zero bytes, which succeeds on a fresh sink, reports failure now. Callers can
    // therefore make a series of writes and still see the earlier failure at the end, and Release
    // does not clear it.
    EXPECT_FALSE(sink.Write(nullptr, 0));
    EXPECT_FALSE(sink.Write("a", 1));
    EXPECT_FALSE(sink.WriteVarint32(1));
    EXPECT_FALSE(sink.Reserve(1));
    EXPECT_FALSE(sink.Resize(5, 0));
    sink.Release();
    EXPECT_TRUE(sink.IsFailed());
    EXPECT_FALSE(sink.Write("a", 1));

    // A failed sink does not pass for an empty one when drained into another.
    ByteSink target;
    EXPECT_FALSE(target.AppendAndRelease(&sink));
    EXPECT_TRUE(sink.IsFailed());
}

TEST(BinpatchByteSink, ReserveOfTheFailureMarkNeverLeavesAFailedBufferHoldingAnArray)
{
    // A request for exactly 2^32 - 1 bytes either gets an array, and then the
    // buffer does not read as failed, or it fails and holds nothing.
    ByteSink sink;
    ASSERT_TRUE(sink.Write("abc", 3));
    if (sink.Reserve(binpatch::kCheckedBufferFailed)) {
        EXPECT_FALSE(sink.IsFailed());
        EXPECT_NE(sink.data(), nullptr);
        // The mark is itself a possible capacity value. A successful reservation must end up
        // strictly above it, or a buffer that owns an array would read as failed.
        EXPECT_GE(sink.capacity(), binpatch::kCheckedBufferFailed);
        EXPECT_NE(sink.capacity(), binpatch::kCheckedBufferFailed);
        EXPECT_EQ(Contents(sink), (Bytes{'a', 'b', 'c'}));
        EXPECT_TRUE(sink.Write("d", 1));
    } else {
        EXPECT_TRUE(sink.IsFailed());
        EXPECT_EQ(sink.data(), nullptr);
        EXPECT_EQ(sink.size(), 0u);
        EXPECT_FALSE(sink.Write("d", 1));
    }
}

TEST(BinpatchByteSink, AppendsGrowingPastTheSizeFieldFail)
{
    CheckedBuffer<uint32_t> words;
    const uint32_t w = 1;
    ASSERT_TRUE(words.Append(w));
    EXPECT_EQ(words.capacity(), 64u);
    // One element is present, so the new count of 1 + (2^64 - 1) would wrap to 0 in 64 bits. The
    // overflow has to be caught before the sum is used as a size.
    EXPECT_FALSE(words.Append(&w, std::numeric_limits<uint64_t>::max()));
    EXPECT_FALSE(words.IsFailed()); // refused before any allocation
    // 2^62 elements of four bytes are 2^64 bytes, which wraps to 0 when multiplied in 64 bits.
    // Unlike the refused append above, this request does mark the buffer as failed.
    EXPECT_FALSE(words.Reserve(uint64_t(1) << 62));
    EXPECT_TRUE(words.IsFailed());

    CheckedBuffer<int*> pointers;
    ASSERT_TRUE(pointers.Reserve(1));
    // The minimum is counted in bytes, not elements: 256 bytes hold 64 four-byte words or 32
    // eight-byte pointers. This expectation therefore assumes a 64-bit build.
    EXPECT_EQ(pointers.capacity(), 32u);
}

TEST(BinpatchByteSink, AppendAndReleaseMovesBytes)
{
    ByteSink a;
    ByteSink b;
    ASSERT_TRUE(a.Write("12", 2));
    ASSERT_TRUE(b.Write("345", 3));
    ASSERT_TRUE(a.AppendAndRelease(&b));
    EXPECT_EQ(Contents(a), (Bytes{'1', '2', '3', '4', '5'}));
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    // Appending a sink to itself is refused and leaves its contents alone; otherwise the release
    // step would throw away the bytes just appended.
    EXPECT_FALSE(a.AppendAndRelease(&a));
    EXPECT_EQ(a.size(), 5u);
}

TEST(BinpatchByteSource, ReadsSkipsAndSharesWithinBounds)
{
    const Bytes data = {1, 2, 3, 4, 5, 6};
    ByteSource source(data.data(), data.size());
    uint8_t out[3] = {9, 9, 9};
    // A read that asks for too much copies nothing at all, instead of handing over the six bytes
    // that exist.
    EXPECT_FALSE(source.Read(out, 7));
    EXPECT_EQ(out[0], 9);
    ASSERT_TRUE(source.Read(out, 2));
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(source.remaining(), 4u);

    ByteSource view;
    // Four bytes remain. Offset 1 plus length 4 goes one past the end, and in the next two calls
    // offset plus length wraps round to 1, so comparing the plain sum with the remaining size
    // would let them through.
    EXPECT_FALSE(source.ShareSubstream(1, 4, &view));
    EXPECT_FALSE(source.ShareSubstream(std::numeric_limits<uint64_t>::max(), 2, &view));
    EXPECT_FALSE(source.ShareSubstream(2, std::numeric_limits<uint64_t>::max(), &view));
    // With an offset the view is taken relative to the cursor and the source does not move: after
    // two bytes read, offset 1 lands on the value 4.
    ASSERT_TRUE(source.ShareSubstream(1, 3, &view));
    EXPECT_EQ(view.remaining(), 3u);
    EXPECT_EQ(*view.current(), 4);
    EXPECT_EQ(source.remaining(), 4u);

    EXPECT_FALSE(source.ShareSubstream(5, &view));
    // Without an offset the view starts at the cursor and the source advances past it, leaving
    // three of its four bytes.
    ASSERT_TRUE(source.ShareSubstream(1, &view));
    EXPECT_EQ(*view.current(), 3);
    EXPECT_EQ(source.remaining(), 3u);

    EXPECT_FALSE(source.Skip(4));
    ASSERT_TRUE(source.Skip(3));
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(source.Read(nullptr, 0));
    EXPECT_EQ(source.OriginalLength(), 6u);
}

// A header is a version, a stream count and one length for each stream, all as varints, followed
// by the stream data back to back. The lengths must add up to exactly the bytes that follow, so
// both a missing and a surplus byte are rejected.
TEST(BinpatchStreamSet, ParsesHeadersStrictly)
{
    const struct {
        Bytes bytes;
        bool ok;
        uint64_t count;
    } cases[] = {
        {{0xEA, 0x9A, 0xCA, 0x09, 0x00}, true, 0},
        {{0xEA, 0x9A, 0xCA, 0x09, 0x0B}, false, 0},                         // eleven streams
        {{0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x02, 'a', 'b', 'c'}, true, 2}, // exact
        {{0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x02, 'a', 'b'}, false, 0},   // one byte short
        {{0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x02, 'a', 'b', 'c', 'd'}, false, 0}, // one byte over
        {{0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01}, false, 0},                   // missing length
        {{0xEB, 0x9A, 0xCA, 0x09, 0x00}, false, 0},                         // wrong version
        {{0xEA, 0x9A, 0xCA, 0x09}, false, 0},                               // missing count
        {{0xEA, 0x9A, 0xCA, 0x09, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 0}, // 4 GiB claimed
    };
    for (const auto& c : cases) {
        ByteSourceSet set;
        EXPECT_EQ(set.Init(c.bytes.data(), c.bytes.size()), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(set.count(), c.count);
        EXPECT_EQ(set.stream(c.count), nullptr);
        // A set without streams has nothing left to read, so it counts as consumed from the start.
        EXPECT_EQ(set.IsFullyConsumed(), c.count == 0);
    }

    const Bytes bytes = {0xFF, 0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x02, 'a', 'b', 'c'};
    ByteSource source(bytes.data(), bytes.size());
    ASSERT_TRUE(source.Skip(1));
    ByteSourceSet set;
    ASSERT_TRUE(set.Init(source));
    // Init with a source passed directly parses from its cursor but leaves that cursor where it
    // was: 11 bytes less the one skipped.
    EXPECT_EQ(source.remaining(), 10u);
    ASSERT_EQ(set.stream(0)->remaining(), 1u);
    EXPECT_EQ(*set.stream(1)->current(), 'b');
    EXPECT_TRUE(set.stream(0)->Skip(1));
    EXPECT_FALSE(set.IsFullyConsumed());
    EXPECT_TRUE(set.stream(1)->Skip(2));
    EXPECT_TRUE(set.IsFullyConsumed());
}

TEST(BinpatchStreamSet, SerializeRoundTripEmptiesSinks)
{
    ByteSinkSet sinks;
    sinks.SetCount(3);
    EXPECT_EQ(sinks.stream(3), nullptr);
    ASSERT_TRUE(sinks.stream(0)->Write("hello", 5));
    ASSERT_TRUE(sinks.stream(2)->WriteVarint32(300));
    ByteSink out;
    ASSERT_TRUE(out.Write("P", 1));
    ASSERT_TRUE(sinks.SerializeTo(&out));
    // The set is appended after the existing 'P'. Lengths 5, 0 and 2 show that an empty stream
    // within the count is still listed, and 300 takes two bytes.
    EXPECT_EQ(Contents(out),
              (Bytes{'P', 0xEA, 0x9A, 0xCA, 0x09, 0x03, 0x05, 0x00, 0x02, 'h', 'e', 'l', 'l', 'o', 0xAC, 0x02}));
    EXPECT_EQ(sinks.stream(0)->size(), 0u);

    ByteSource source(out);
    ASSERT_TRUE(source.Skip(1));
    ByteSourceSet set;
    ASSERT_TRUE(set.Init(&source));
    ASSERT_EQ(set.count(), 3u);
    EXPECT_EQ(set.stream(0)->remaining(), 5u);
    EXPECT_EQ(set.stream(1)->remaining(), 0u);
    uint32_t v = 0;
    ASSERT_TRUE(set.stream(2)->ReadVarint32(&v));
    EXPECT_EQ(v, 300u);

    // Serializing drains the streams but keeps the count, so a second run writes three zero
    // lengths.
    ByteSink again;
    ASSERT_TRUE(sinks.SerializeTo(&again));
    EXPECT_EQ(Contents(again), (Bytes{0xEA, 0x9A, 0xCA, 0x09, 0x03, 0x00, 0x00, 0x00}));
}

TEST(BinpatchStreamSet, NestedSetsShareOneOuterSet)
{
    ByteSinkSet outer;
    {
        ByteSinkSet inner;
        ASSERT_TRUE(inner.stream(1)->Write("12345", 5));
        ASSERT_TRUE(outer.WriteNestedSet(&inner));
        EXPECT_EQ(inner.stream(1)->size(), 0u);
    }
    // Stream 0 receives the inner count and lengths. The count is 2 because stream 1 is the last
    // one with data, and the empty stream 0 before it still needs its length of 0.
    EXPECT_EQ(Contents(*outer.stream(0)), (Bytes{0x02, 0x00, 0x05}));
    EXPECT_EQ(Contents(*outer.stream(1)), (Bytes{'1', '2', '3', '4', '5'}));
    {
        ByteSinkSet empty;
        // An empty set must still leave a count in stream 0, or the second read below would take
        // the third set's header for its own.
        ASSERT_TRUE(outer.WriteNestedSet(&empty));
    }
    {
        ByteSinkSet inner;
        ASSERT_TRUE(inner.stream(0)->Write("ab", 2));
        ASSERT_TRUE(inner.stream(2)->Write("c", 1));
        // Trailing empty streams are not recorded.
        ASSERT_TRUE(outer.WriteNestedSet(&inner));
    }
    ByteSink serialized;
    ASSERT_TRUE(outer.SerializeTo(&serialized));

    ByteSourceSet outerSet;
    ASSERT_TRUE(outerSet.Init(serialized.data(), serialized.size()));
    ByteSourceSet first, second, third;
    ASSERT_TRUE(outerSet.ReadNestedSet(&first));
    ASSERT_TRUE(outerSet.ReadNestedSet(&second));
    ASSERT_TRUE(outerSet.ReadNestedSet(&third));
    // The nested set keeps all ten streams although the header recorded two; those it did not
    // mention are simply empty.
    EXPECT_EQ(first.count(), 10u);
    EXPECT_EQ(first.stream(0)->remaining(), 0u);
    EXPECT_EQ(first.stream(1)->remaining(), 5u);
    EXPECT_EQ(*first.stream(1)->current(), '1');
    EXPECT_TRUE(second.IsFullyConsumed());
    EXPECT_EQ(third.stream(0)->remaining(), 2u);
    EXPECT_EQ(third.stream(1)->remaining(), 0u);
    EXPECT_EQ(*third.stream(2)->current(), 'c');
    EXPECT_TRUE(outerSet.IsFullyConsumed());
    ByteSourceSet none;
    // Stream 0 is used up after three sets, so there is no count left to read.
    EXPECT_FALSE(outerSet.ReadNestedSet(&none));
}

TEST(BinpatchStreamSet, RejectsBadNestedSets)
{
    const struct {
        Bytes stream0;
        Bytes stream1;
    } cases[] = {
        {{0x0B}, {}},                   // more than ten streams
        {{0x02, 0x00, 0x06}, {1, 2, 3, 4, 5}}, // more bytes than stream 1 holds
        {{0x01, 0x01}, {}},             // stream 0 holds no data for its own part
        {{0x02, 0x00}, {}},             // missing length
        {{}, {}},                       // missing count
    };
    for (const auto& c : cases) {
        ByteSinkSet outer;
        outer.SetCount(2);
        ASSERT_TRUE(outer.stream(0)->Write(c.stream0.data(), c.stream0.size()));
        ASSERT_TRUE(outer.stream(1)->Write(c.stream1.data(), c.stream1.size()));
        ByteSink serialized;
        ASSERT_TRUE(outer.SerializeTo(&serialized));
        ByteSourceSet set;
        ASSERT_TRUE(set.Init(serialized.data(), serialized.size()));
        ByteSourceSet inner;
        EXPECT_FALSE(set.ReadNestedSet(&inner));
    }

    // An outer set with one stream cannot carry a nested stream 1.
    const Bytes oneStream = {0xEA, 0x9A, 0xCA, 0x09, 0x01, 0x03, 0x02, 0x00, 0x00};
    ByteSourceSet set;
    ASSERT_TRUE(set.Init(oneStream.data(), oneStream.size()));
    ByteSourceSet inner;
    EXPECT_FALSE(set.ReadNestedSet(&inner));
    ByteSourceSet empty;
    // Without a stream 0 there is nowhere to read a nested count from.
    const Bytes noStreams = {0xEA, 0x9A, 0xCA, 0x09, 0x00};
    ASSERT_TRUE(empty.Init(noStreams.data(), noStreams.size()));
    EXPECT_FALSE(empty.ReadNestedSet(&inner));
}

TEST(BinpatchStreamSetDeathTest, SizeBeyondThirtyTwoBitsIsFailedCheck)
{
    ByteSink sink;
    EXPECT_TRUE(sink.WriteSizeVarint32(0xFFFFFFFFull));
    // A size that does not fit 32 bits ends the process instead of returning false. EXPECT_EXIT
    // runs the statement in a child process, so the test program itself survives.
    EXPECT_EXIT(sink.WriteSizeVarint32(uint64_t(1) << 32), ::testing::ExitedWithCode(1), "");
}

TEST(BinpatchStreamSet, TruncatedOrCorruptSetsNeverReadOutside)
{
    ByteSinkSet outer;
    outer.SetCount(3);
    ByteSinkSet inner;
    ASSERT_TRUE(inner.stream(0)->Write("abc", 3));
    ASSERT_TRUE(inner.stream(2)->Write("defgh", 5));
    ASSERT_TRUE(outer.WriteNestedSet(&inner));
    ByteSink serialized;
    ASSERT_TRUE(outer.SerializeTo(&serialized));
    const Bytes good = Contents(serialized);

    // Each proper prefix must fail, since the header's lengths no longer match the bytes present.
    for (size_t length = 0; length < good.size(); ++length) {
        ByteSourceSet set;
        EXPECT_FALSE(set.Init(good.data(), length)) << length;
    }
    // Overwrites one byte at a time with values that are special to the format: zero, the largest
    // stream count, the largest one-byte varint, and two bytes with the continuation bit set. A
    // changed set may still parse; what matters is that the resulting views stay inside the
    // buffer.
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t value : {0x00, 0x0A, 0x7F, 0x80, 0xFF}) {
            Bytes bad = good;
            bad[i] = value;
            ByteSourceSet set;
            if (!set.Init(bad.data(), bad.size()))
                continue;
            ByteSourceSet nested;
            if (!set.ReadNestedSet(&nested))
                continue;
            for (uint64_t s = 0; s < nested.count(); ++s) {
                const ByteSource* stream = nested.stream(s);
                if (!stream->start())
                    continue; // not assigned by the nested set
                EXPECT_GE(stream->start(), bad.data());
                EXPECT_LE(stream->end(), bad.data() + bad.size());
            }
        }
    }
}

TEST(BinpatchStreamSet, NestedSetWithFailedInnerSinkFails)
{
    // A trailing inner sink whose allocation failed holds no bytes, but its
    // data is lost: the nested set must not be written as if it were empty.
    for (uint64_t failed : {uint64_t(0), uint64_t(1), uint64_t(4)}) {
        ByteSinkSet outer;
        ByteSinkSet inner;
        ASSERT_TRUE(inner.stream(0)->Write("ab", 2));
        ASSERT_TRUE(inner.stream(1)->Write("cd", 2));
        EXPECT_FALSE(inner.stream(failed)->Reserve(std::numeric_limits<uint64_t>::max()));
        ASSERT_TRUE(inner.stream(failed)->IsFailed());
        EXPECT_FALSE(outer.WriteNestedSet(&inner)) << failed;
    }
    // A failed sink beyond the inner count is not part of the set.
    ByteSinkSet outer;
    ByteSinkSet inner;
    ASSERT_TRUE(inner.stream(0)->Write("ab", 2));
    EXPECT_FALSE(inner.stream(5)->Reserve(std::numeric_limits<uint64_t>::max()));
    inner.SetCount(2);
    EXPECT_TRUE(outer.WriteNestedSet(&inner));
    // The inner count is cut from 2 to 1 because stream 1 is empty, and the data of stream 0
    // follows its own header directly.
    EXPECT_EQ(Contents(*outer.stream(0)), (Bytes{0x01, 0x02, 'a', 'b'}));
}

TEST(BinpatchStreamSetDeathTest, SizeCheckNamesItsExpressionAndLine)
{
    // The callback is installed inside the death test statement, so it affects just the child
    // process. The pattern fixes the position of the check within streams.cpp; moving that check
    // means updating the number here.
    EXPECT_EXIT(
        {
            SetLogCriticalCallback([](const std::string& message, const std::string&, u64, const std::string&,
                                      const std::string&) { std::fprintf(stderr, "critical: %s\n", message.c_str()); });
            ByteSink sink;
            sink.WriteSizeVarint32(uint64_t(1) << 40);
        },
        ::testing::ExitedWithCode(1), "critical: Assertion \"value == narrowed_value\" failed at .*streams\\.cpp:209; \n");
}
