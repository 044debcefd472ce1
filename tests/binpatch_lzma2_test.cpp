/*
 * Exercises the writer and reader of LZMA2 blocks: one property byte for the dictionary size, the
 * unpacked size as a varint, then a raw LZMA2 stream up to its end marker. Blocks come from the
 * writer, from the xz tool or from bytes spelled out by hand, and go through the reader into a
 * sink or a piece callback. Beyond equal data, the tests hold the reader to its behaviour on
 * failure: what stays in the sink, where the source stops, what is logged and how much memory is
 * taken. The last tests cover encoder tuning, which must not change the format.
 */
#include "lzmaioout.h"
#include "support/bytes.h"
#include "support/logcapture.h"
#include "support/lzma2chunks.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. The second check is
// nested because a preprocessor without __has_feature could not parse its use on the same line as
// the defined() test.
#define TEST_HAS_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_HAS_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef TEST_HAS_ALLOCATION_HOOKS
// The function lives in the sanitizer runtime, so it is declared only in builds that link that
// runtime.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

using binpatch::ByteSink;
using binpatch::ByteSource;
using binpatch::ReadLzma2Block;
using binpatch::WriteLzma2Block;

namespace {

// Blocks of 64 bytes, half repeating letters and half pseudo-random bytes, so the data has parts
// that compress and parts that hardly do. The generator starts from a fixed value, which makes
// each run use the same bytes.
Bytes SampleData(size_t size)
{
    Bytes data(size);
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>((i % 64 < 32) ? 'a' + (i % 7) : (x >> 24));
    }
    return data;
}

// Block for the given data with the given declared size.
Bytes BlockWithSize(const Bytes& data, uint32_t declared)
{
    // Writes a regular block, reads past its property byte and size, and puts the same property
    // and the declared size in front of the untouched stream. The varint may take another number
    // of bytes than before, so the header is rebuilt and not patched in place.
    ByteSink block;
    EXPECT_TRUE(WriteLzma2Block(data.data(), data.size(), &block));
    ByteSource source(block);
    uint8_t property = 0;
    uint32_t size = 0;
    EXPECT_TRUE(source.Read(&property, 1));
    EXPECT_TRUE(source.ReadVarint32(&size));
    ByteSink rewritten;
    EXPECT_TRUE(rewritten.Write(&property, 1));
    EXPECT_TRUE(rewritten.WriteVarint32(declared));
    EXPECT_TRUE(rewritten.Write(source.current(), source.remaining()));
    return Contents(rewritten);
}

#ifdef TEST_HAS_ALLOCATION_HOOKS
// Largest single heap allocation of any thread while watching is on.
std::atomic<bool> g_watchAllocations{false};
std::atomic<size_t> g_largestAllocation{0};

// Runs inside the allocator on whichever thread allocates, so it touches only atomics and must not
// allocate itself.
void OnMalloc(const volatile void*, size_t size)
{
    if (!g_watchAllocations.load())
        return;
    size_t seen = g_largestAllocation.load();
    // A failed exchange reloads seen with the current maximum, so the loop ends once this size is
    // stored or another thread has stored one at least as large.
    while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
    }
}

// The hooks are installed as a pair; frees need no bookkeeping here.
void OnFree(const volatile void*) {}
#endif

} // namespace

TEST(BinpatchLzma2, RoundTripsEmptyAndNonEmptyData)
{
    for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(300000)}) {
        const Bytes data = SampleData(size);
        ByteSink block;
        ASSERT_TRUE(WriteLzma2Block(data.data(), data.size(), &block)) << size;
        EXPECT_EQ(block[0], 28) << "level 9 announces a 64 MiB dictionary";

        ByteSource in(block);
        ByteSink out;
        // The byte already in the sink shows that the reader appends and does not start over.
        ASSERT_TRUE(out.Write("#", 1));
        ASSERT_TRUE(ReadLzma2Block(&in, &out)) << size;
        EXPECT_TRUE(in.empty());
        Bytes expected = {'#'};
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(Contents(out), expected);
    }

    // Far more output than compressed input: the output grows while decoding.
    const Bytes zeros(6 << 20, 0);
    ByteSink block;
    ASSERT_TRUE(WriteLzma2Block(zeros.data(), zeros.size(), &block));
    EXPECT_LT(block.size(), 4096u);
    ByteSource in(block);
    ByteSink out;
    ASSERT_TRUE(ReadLzma2Block(&in, &out));
    EXPECT_EQ(Contents(out), zeros);
}

TEST(BinpatchLzma2, BlocksFollowEachOther)
{
    const Bytes first = SampleData(5000);
    const Bytes second = {'x', 'y', 'z'};
    ByteSink stream;
    ByteSource firstSource(first.data(), first.size());
    // This overload takes its input from a source and uses it up; the other one takes a pointer
    // and a size.
    ASSERT_TRUE(WriteLzma2Block(&firstSource, &stream));
    EXPECT_TRUE(firstSource.empty());
    ASSERT_TRUE(WriteLzma2Block(second.data(), second.size(), &stream));
    ASSERT_TRUE(stream.Write("tail", 4));

    // The reader has to stop right behind each end marker: reading further would damage the second
    // block or the four bytes of "tail".
    ByteSource in(stream);
    ByteSink a;
    ByteSink b;
    ASSERT_TRUE(ReadLzma2Block(&in, &a));
    ASSERT_TRUE(ReadLzma2Block(&in, &b));
    EXPECT_EQ(Contents(a), first);
    EXPECT_EQ(Contents(b), second);
    ASSERT_EQ(in.remaining(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.current()), 4), "tail");
}

TEST(BinpatchLzma2, RejectsMalformedBlocks)
{
    const Bytes data = SampleData(2000);
    const auto size = static_cast<uint32_t>(data.size());
    // In {28, 0x03, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00} the property is 28 and the declared
    // size 3. 0x01 starts an uncompressed chunk that resets the dictionary, 0x00 0x02 is its size
    // minus one, and the last 0x00 ends the stream. The cases bend one part of this layout each or
    // declare another size. The logged number is 0 when the stream itself ends properly but yields
    // fewer bytes than declared, and 6 when the input runs out.
    const struct {
        const char* name;
        Bytes block;
        std::string message;
    } cases[] = {
        {"empty", {}, "Error read LZMA2 properties"},
        {"property only", {28}, "Error read LZMA2 unpack size"},
        {"truncated size", {28, 0x80}, "Error read LZMA2 unpack size"},
        {"one more", BlockWithSize(data, size + 1), "Error uncompressing data 0"},
        {"one less", BlockWithSize(data, size - 1), "Error uncompressing data 1"},
        {"no stream", {28, 0x03}, "Error uncompressing data 6"},
        {"cut in the chunk", {28, 0x03, 0x01, 0x00, 0x02, 'a', 'b'}, "Error uncompressing data 6"},
        {"no end marker", {28, 0x03, 0x01, 0x00, 0x02, 'a', 'b', 'c'}, "Error uncompressing data 6"},
        {"more after the size", {28, 0x03, 0x01, 0x00, 0x03, 'a', 'b', 'c', 'd', 0x00}, "Error uncompressing data 1"},
        {"no dictionary reset", {28, 0x03, 0x02, 0x00, 0x02, 'a', 'b', 'c', 0x00}, "Error uncompressing data 1"},
        {"bad property", {41, 0x03, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00}, "Error uncompressing data 4"},
        {"4 GiB declared", {28, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00},
         "Error uncompressing data 0"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ByteSource in(c.block.data(), c.block.size());
        ByteSink out;
        // A refused block must leave the sink as it was, both its earlier bytes and its state, so
        // that a caller can go on using it.
        ASSERT_TRUE(out.Write("keep", 4));
        EXPECT_FALSE(ReadLzma2Block(&in, &out)) << c.name;
        EXPECT_EQ(Contents(out), (Bytes{'k', 'e', 'e', 'p'})) << c.name;
        EXPECT_FALSE(out.IsFailed()) << c.name;
        // Memory grows only as data decodes, not to a declared size.
        EXPECT_LE(out.capacity(), uint64_t(1) << 21) << c.name;
        ASSERT_EQ(log.messages.size(), 1u) << c.name;
        EXPECT_EQ(log.levels[0], LogLevel_ERROR);
        if (!c.message.empty())
            EXPECT_EQ(log.messages[0], c.message) << c.name;
        else
            EXPECT_EQ(log.messages[0].rfind("Error uncompressing data ", 0), 0u) << c.name << log.messages[0];
    }
}

TEST(BinpatchLzma2, HandMadeBlocksDecode)
{
    // Uncompressed chunk with dictionary reset, then the end marker.
    const struct {
        // Properties 0 and 40 are the ends of the valid range; 41 is refused in the test above. An
        // empty result needs no chunk at all, just the end marker.
        Bytes block;
        std::string text;
    } cases[] = {
        {{0x00, 0x03, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00}, "abc"},
        {{40, 0x03, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00}, "abc"},
        {{28, 0x00, 0x00}, ""},
    };
    for (const auto& c : cases) {
        ByteSource in(c.block.data(), c.block.size());
        ByteSink out;
        ASSERT_TRUE(ReadLzma2Block(&in, &out)) << c.text;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.text);
        EXPECT_TRUE(in.empty());
    }
}

TEST(BinpatchLzma2, DecodesStreamsOfTheStandardTool)
{
    const Bytes data = SampleData(200000);
    // The property has to announce the dictionary the tool was given. An even property p stands
    // for 2 << (p / 2 + 11) bytes: 0 gives 4 KiB, 16 gives 2 << 19 = 1 MiB and 28 gives 2 << 25 =
    // 64 MiB.
    const struct {
        const char* options;
        uint8_t property;
    } cases[] = {
        {"--lzma2=preset=9", 28},
        {"--lzma2=preset=1,dict=4KiB", 0},
        {"--lzma2=preset=6,dict=1MiB", 16},
    };
    for (const auto& c : cases) {
        QProcess xz;
        xz.start("xz", {"--format=raw", c.options, "-c"});
        ASSERT_TRUE(xz.waitForStarted()) << "xz is needed";
        xz.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
        // xz reads standard input to its end, so without this it would never finish and the wait
        // below would time out.
        xz.closeWriteChannel();
        ASSERT_TRUE(xz.waitForFinished(60000));
        ASSERT_EQ(xz.exitCode(), 0) << xz.readAllStandardError().constData();
        const QByteArray raw = xz.readAllStandardOutput();

        // The raw format has no container, so the stream lacks the two header fields of a block
        // and they are added here.
        ByteSink block;
        ASSERT_TRUE(block.Write(&c.property, 1));
        ASSERT_TRUE(block.WriteSizeVarint32(data.size()));
        ASSERT_TRUE(block.Write(raw.constData(), static_cast<uint64_t>(raw.size())));
        ByteSource in(block);
        ByteSink out;
        ASSERT_TRUE(ReadLzma2Block(&in, &out)) << c.options;
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(Contents(out), data);
    }
}

TEST(BinpatchLzma2, CorruptOrTruncatedBlocksFailCleanly)
{
    const Bytes data = SampleData(3000);
    ByteSink block;
    ASSERT_TRUE(WriteLzma2Block(data.data(), data.size(), &block));
    const Bytes good = Contents(block);
    LogCapture log;
    // Every proper prefix has to fail, from no bytes at all to a block that lacks just its last
    // byte.
    for (size_t length = 0; length < good.size(); ++length) {
        ByteSource in(good.data(), length);
        ByteSink out;
        EXPECT_FALSE(ReadLzma2Block(&in, &out)) << length;
        EXPECT_EQ(out.size(), 0u);
    }
    // Flipped bits either fail or decode to exactly the declared size.
    for (size_t i = 0; i < good.size(); i += 3) {
        // Bits 0, 3 and 6 are flipped. In the property byte 28 they give 29 and 20, which are
        // still valid dictionary sizes, and 92, which is not.
        for (int bit = 0; bit < 8; bit += 3) {
            Bytes bad = good;
            bad[i] ^= static_cast<uint8_t>(1u << bit);
            // The declared size is read from the changed block. For 3000 bytes it takes the bytes
            // at index 1 and 2, which the steps of 3 pass over, so it stays readable.
            ByteSource header(bad.data() + 1, bad.size() - 1);
            uint32_t declared = 0;
            ASSERT_TRUE(header.ReadVarint32(&declared));
            ByteSource in(bad.data(), bad.size());
            ByteSink out;
            if (ReadLzma2Block(&in, &out))
                EXPECT_EQ(out.size(), declared);
            else
                EXPECT_EQ(out.size(), 0u);
        }
    }
}

TEST(BinpatchLzma2, HugeDeclarationsAllocateOnlyWhatTheDataCanFill)
{
#ifndef TEST_HAS_ALLOCATION_HOOKS
    GTEST_SKIP() << "allocation hooks need the address sanitizer";
#else
    // A static initializer runs once per process, so repeating the test does not install the hooks
    // again.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    ASSERT_TRUE(installed);
    // A few bytes that announce a 4 GiB dictionary (property 40) or a 64 MiB
    // one (property 28) and a 4 GiB result, but hold only "abc".
    for (uint8_t property : {uint8_t(40), uint8_t(28)}) {
        const Bytes block = {property, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00};
        LogCapture log;
        ByteSource in(block.data(), block.size());
        ByteSink out;
        // Watching covers the read call alone, so the block, the log capture and the test's own
        // messages do not count towards the maximum.
        g_largestAllocation = 0;
        g_watchAllocations = true;
        const bool ok = ReadLzma2Block(&in, &out);
        g_watchAllocations = false;
        EXPECT_FALSE(ok);
        // 8 MiB is far below both the announced dictionaries and the declared result, so
        // allocating either one up front would show.
        EXPECT_LE(g_largestAllocation.load(), size_t(8) << 20) << int(property);
        EXPECT_TRUE(log.Contains("Error uncompressing data 0")) << int(property);
    }
    // A real stream with a large dictionary still decodes in full.
    const Bytes data = SampleData(3 << 20);
    ByteSink block;
    ASSERT_TRUE(WriteLzma2Block(data.data(), data.size(), &block));
    ByteSource in(block);
    ByteSink out;
    ASSERT_TRUE(ReadLzma2Block(&in, &out));
    EXPECT_EQ(Contents(out), data);
#endif
}

TEST(BinpatchLzma2, LimitedReadsRefuseLargerBlocksAndHoldTheResultOnce)
{
    const Bytes data = SampleData(300000);
    ByteSink block;
    ASSERT_TRUE(WriteLzma2Block(data.data(), data.size(), &block));
    {
        LogCapture log;
        ByteSource in(block);
        ByteSink out;
        ASSERT_TRUE(out.Write("xy", 2));
        // The limit counts the bytes of this block and not the two already in the sink.
        EXPECT_FALSE(ReadLzma2Block(&in, &out, data.size() - 1));
        EXPECT_TRUE(log.Contains("LZMA2 unpack size 300000 exceeds the limit of 299999 bytes"));
        EXPECT_EQ(Contents(out), Bytes({'x', 'y'}));
        EXPECT_EQ(out.capacity(), out.kMinCapacity); // nothing reserved for the refused block
    }
    ByteSource in(block);
    ByteSink out;
    // The limit is inclusive: a block of exactly that size is accepted.
    ASSERT_TRUE(ReadLzma2Block(&in, &out, data.size()));
    EXPECT_EQ(Contents(out), data);
    EXPECT_EQ(out.capacity(), data.size()); // reserved once, never grown
    EXPECT_TRUE(in.empty());
}

TEST(BinpatchLzma2, PieceReadsDeliverExactlyTheDeclaredBytes)
{
    const Bytes data = SampleData(1 << 20);
    // The sizes sit one to either side of the real 1 MiB and of the limit. A size above the limit
    // is refused from the header, before the stream is looked at, which is why 0xFFFFFFFF reports
    // the limit and not a short stream.
    const struct {
        uint32_t declared;
        uint64_t limit;
        bool ok;
        const char* message;
    } cases[] = {
        {uint32_t(data.size()), data.size(), true, nullptr},
        {uint32_t(data.size()) - 1, data.size(), false, "Error uncompressing data 1"},
        {uint32_t(data.size()) + 1, data.size() + 1, false, "Error uncompressing data 0"},
        {uint32_t(data.size()), data.size() - 1, false, "LZMA2 unpack size 1048576 exceeds the limit of 1048575 bytes"},
        // Far more declared than the stream holds, and more than the limit.
        {0xFFFFFFFFu, 16u << 20, false, "LZMA2 unpack size 4294967295 exceeds the limit of 16777216 bytes"},
    };
    for (const auto& c : cases) {
        const Bytes block = BlockWithSize(data, c.declared);
        ByteSource in(block.data(), block.size());
        Bytes got;
        size_t largestPiece = 0;
        uint32_t reported = 0;
        LogCapture log;
        const bool ok = ReadLzma2Block(&in, c.limit, [&](const uint8_t* p, size_t n) {
            largestPiece = std::max(largestPiece, n);
            got.insert(got.end(), p, p + n);
            return true;
        }, &reported);
        EXPECT_EQ(ok, c.ok) << c.declared;
        // Pieces may have been delivered before a failure shows up. What arrived must then be a
        // correct start of the data, never more than declared or allowed, and a consumer may rely
        // on the whole only after the call returns true.
        EXPECT_LE(got.size(), std::min<uint64_t>(c.declared, c.limit)) << c.declared;
        EXPECT_TRUE(Bytes(data.begin(), data.begin() + got.size()) == got) << c.declared;
        EXPECT_LE(largestPiece, size_t(64 * 1024));
        if (c.ok) {
            EXPECT_EQ(got, data);
            EXPECT_EQ(reported, c.declared);
            EXPECT_TRUE(in.empty());
        } else {
            EXPECT_TRUE(log.Contains(c.message)) << c.declared;
            // The source stays behind the header: the property byte and the size.
            ByteSink header;
            ASSERT_TRUE(header.WriteVarint32(c.declared));
            // 1048576 takes a varint of 3 bytes, so 4 bytes in all are consumed; 0xFFFFFFFF takes
            // 5, which makes it 6.
            EXPECT_EQ(in.remaining(), block.size() - 1 - header.size()) << c.declared;
        }
    }

    // A consumer that refuses stops the decoding; the failure is its own.
    const Bytes block = BlockWithSize(data, uint32_t(data.size()));
    ByteSource in(block.data(), block.size());
    int calls = 0;
    LogCapture log;
    // The third call refuses. Pieces hold at most 64 KiB, so 1 MiB needs at least 16 of them, and
    // a count of exactly 3 proves that none follows a refusal.
    EXPECT_FALSE(ReadLzma2Block(&in, data.size(), [&](const uint8_t*, size_t) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(log.Contains("Error uncompressing data"));
}

// Tuned blocks keep the property byte of level 9 and decode with the plain
// reader; settings the format cannot carry fail cleanly.
// The block carries the property byte of level 9 and decodes to data, using
// all of its bytes.
static void ExpectLevelBlockOf(const ByteSink& block, const Bytes& data)
{
    // A failed ASSERT leaves only this helper, so the calling test carries on after it.
    EXPECT_EQ(block[0], 28);
    ByteSource in(block);
    ByteSink out;
    ASSERT_TRUE(ReadLzma2Block(&in, &out));
    EXPECT_EQ(Contents(out), data);
    EXPECT_TRUE(in.empty());
}

// With chunkInput the stream ends a chunk after every chunkInput input bytes;
// the coder carries on, so the block still decodes to its input, and a long
// zero run gives equal chunks once the coder has adapted: a block around it
// takes them in matches and comes out far smaller than around a block of one
// chunk.
TEST(BinpatchLzma2, ChunkEndsAtFixedDistancesGiveEqualChunks)
{
    // Two odd bytes break the zero run, one inside the first chunk and one far into the data, so
    // not all chunks can be equal.
    Bytes zeros(2000000, 0);
    zeros[1000] = 7;
    zeros[1500000] = 9;
    binpatch::Lzma2EncoderTuning tuning = {0, 0, 0, 273, 1u << 20, true};
    ByteSink plain;
    ASSERT_TRUE(WriteLzma2Block(zeros.data(), zeros.size(), &plain, tuning));
    // 120 * 273 = 32760 input bytes per chunk, a whole number of matches of the longest length
    // LZMA has, 273.
    tuning.chunkInput = 120 * 273;
    ByteSink chunked;
    ASSERT_TRUE(WriteLzma2Block(zeros.data(), zeros.size(), &chunked, tuning));
    ExpectLevelBlockOf(chunked, zeros);

    std::vector<Lzma2Chunk> chunks;
    ASSERT_TRUE(ReadLzma2Chunks(chunked.data(), chunked.size(), &chunks));
    // Rounded up: 2000000 / 32760 gives 62 chunks, the last one holding the remaining 1640 bytes.
    ASSERT_EQ(chunks.size(), (zeros.size() + tuning.chunkInput - 1) / tuning.chunkInput);
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].offset, i * tuning.chunkInput);
        // Only the first chunk resets the coder's state. A reset in a later one would throw away
        // what the coder has adapted to.
        EXPECT_EQ(chunks[i].ResetsState(), i == 0);
    }
    std::set<Bytes> distinct;
    for (const Lzma2Chunk& chunk : chunks)
        distinct.insert(Bytes(chunked.data() + chunk.start, chunked.data() + chunk.start + chunk.length));
    // With 62 chunks this allows at most 14 different ones.
    EXPECT_LT(distinct.size(), chunks.size() / 4);

    ByteSink aroundPlain;
    ByteSink aroundChunked;
    // Both outer blocks use the same tuning, so their sizes differ only because of what they wrap.
    ASSERT_TRUE(WriteLzma2Block(plain.data(), plain.size(), &aroundPlain, tuning));
    ASSERT_TRUE(WriteLzma2Block(chunked.data(), chunked.size(), &aroundChunked, tuning));
    // Integer form of a ratio: the block around the chunked stream must stay below 60 percent of
    // the other.
    EXPECT_LT(10 * aroundChunked.size(), 6 * aroundPlain.size());
}

TEST(BinpatchLzma2, TunedBlocksKeepTheirFormat)
{
    Bytes sparse(200000, 0);
    for (size_t i = 0; i < sparse.size(); i += 37)
        sparse[i] = static_cast<uint8_t>(i % 5);
    // The accepted settings include the edges: 4 + 0 literal bits reach the allowed sum of 4,
    // where 3 + 2 exceeds it, and a nice length of 2 passes where 1 is refused. A nice length of 0
    // is accepted as well.
    const struct {
        binpatch::Lzma2EncoderTuning tuning;
        bool ok;
    } cases[] = {
        {{1, 0, 0, 273, 1u << 20}, true},
        {{0, 0, 0, 0, 0}, true},
        {{4, 0, 4, 2, 4096}, true},
        {{3, 2, 2, 0, 0}, false}, // lc + lp above 4
        {{3, 0, 2, 1, 0}, false}, // nice length below the shortest match
    };
    for (const auto& c : cases) {
        ByteSink block;
        LogCapture log;
        ASSERT_EQ(WriteLzma2Block(sparse.data(), sparse.size(), &block, c.tuning), c.ok)
            << c.tuning.literalContextBits << c.tuning.literalPositionBits << c.tuning.niceLength;
        // Refused settings must be reported through the return value and the log; there is no
        // block to decode then.
        if (!c.ok) {
            EXPECT_TRUE(log.Contains("Error Lzma2Enc_SetProps"));
            continue;
        }
        ExpectLevelBlockOf(block, sparse);
    }
}
