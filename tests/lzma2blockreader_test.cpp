/*
 * Checks a block reader that hands out decoded LZMA2 data window by window against the function
 * that decodes a whole block at once. Test data is packed by WriteLzma2Block, sometimes damaged,
 * then pulled through ReadAll, which opens the reader, alternates Peek and Skip until nothing
 * remains and ends with Finish. Sound blocks must give back the input bytes and log nothing.
 * Damaged ones must fail and log just what ReadLzma2Block logs for the same bytes, so the expected
 * messages are recorded at run time instead of being written out here.
 */
#include "lzma2blockreader.h"

#include "lzmaioout.h"
#include "support/bytes.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

using binpatch::ByteSink;
using binpatch::ByteSource;
using binpatch::Lzma2BlockReader;

namespace {

// Serves as a size limit that no block reaches, and as a step that takes whatever Peek offers,
// since the minimum of the two is then the available count.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Half text, half noise: several LZMA chunks, each compressed.
Bytes MixedData(size_t size, uint32_t seed)
{
    // The seed is fixed, so a given size and seed yield the same bytes on every run. Indices 0 to
    // 31 of each 64 are text, 32 to 63 come from the generator.
    std::mt19937 rng(seed);
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i % 64 < 32 ? 'a' + (i % 7) : rng());
    return data;
}

Bytes Block(const Bytes& data)
{
    ByteSink block;
    EXPECT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &block));
    return Contents(block);
}

// The block with another declared size.
Bytes WithDeclared(const Bytes& block, uint32_t declared)
{
    // Reading the property and the size leaves the source at the start of the chunks, which are
    // copied unchanged. The block is rebuilt rather than patched in place because another size may
    // need a varint of another length.
    ByteSource source(block.data(), block.size());
    uint8_t property = 0;
    uint32_t size = 0;
    EXPECT_TRUE(source.Read(&property, 1) && source.ReadVarint32(&size));
    ByteSink rewritten;
    EXPECT_TRUE(rewritten.Write(&property, 1) && rewritten.WriteVarint32(declared) &&
                rewritten.Write(source.current(), source.remaining()));
    return Contents(rewritten);
}

// Everything a reader gives for the block, read in steps of the given sizes
// in turn; false when it failed anywhere.
bool ReadAll(ByteSource* in, uint64_t maxSize, const std::vector<uint64_t>& steps, Bytes* out)
{
    Lzma2BlockReader reader;
    if (!reader.Open(in, maxSize))
        return false;
    // Steps must not be empty, because of the modulo, and must not be all zero, or the loop would
    // never advance. With {7, 4093} the reads ask for 7, 4093, 7 and so on, each cut down to what
    // Peek offers. A block of size zero skips the loop and is judged by Finish alone.
    for (size_t i = 0; reader.remaining() > 0; ++i) {
        uint64_t available = 0;
        const uint8_t* data = reader.Peek(&available);
        if (!data)
            return false;
        EXPECT_GE(available, 1u);
        EXPECT_LE(available, reader.remaining());
        const uint64_t n = std::min(available, steps[i % steps.size()]);
        out->insert(out->end(), data, data + n);
        reader.Skip(n);
    }
    // Handing out the last byte does not settle the result; Finish has the final word. On failure,
    // out keeps the bytes read before it.
    return reader.Finish();
}

} // namespace

TEST(Lzma2BlockReader, ReadsTheBlockInStepsAcrossItsWindows)
{
    // The third table leaves one byte of a full window and then asks for two; the last asks for
    // more than a window holds.
    const std::vector<std::vector<uint64_t>> stepTables = {
        {1}, {7, 4093}, {Lzma2BlockReader::kWindow - 1, 2}, {Lzma2BlockReader::kWindow + 5}};
    for (size_t size : {size_t(0), size_t(1), size_t(Lzma2BlockReader::kWindow), size_t(300000)}) {
        const Bytes data = MixedData(size, uint32_t(size));
        Bytes marked = Block(data);
        // One foreign byte after the block shows where the reader stops: taking too much would
        // leave 0 bytes in the source, too little more than 1.
        marked.push_back(0xA5);
        for (const auto& steps : stepTables) {
            SCOPED_TRACE(std::to_string(size) + " bytes, first step " + std::to_string(steps[0]));
            LogCapture log;
            ByteSource in(marked.data(), marked.size());
            Bytes got;
            EXPECT_TRUE(ReadAll(&in, kNoLimit, steps, &got));
            EXPECT_TRUE(got == data);
            // Past the block and nothing more, as the whole-block reader.
            EXPECT_EQ(in.remaining(), 1u);
            EXPECT_TRUE(log.messages.empty());
        }
    }
}

TEST(Lzma2BlockReader, UnreadBytesAreStillDecodedAndChecked)
{
    const Bytes data = MixedData(200000, 4);
    const Bytes block = Block(data);
    LogCapture log;
    ByteSource in(block.data(), block.size());
    Lzma2BlockReader reader;
    ASSERT_TRUE(reader.Open(&in, kNoLimit));
    // Open alone moves the source past the whole block, before any data is asked for.
    EXPECT_TRUE(in.empty());
    uint64_t available = 0;
    ASSERT_NE(reader.Peek(&available), nullptr);
    // One byte of 200000 is taken, and Finish must still succeed with the rest unread.
    reader.Skip(1);
    EXPECT_TRUE(reader.Finish());
    EXPECT_TRUE(log.messages.empty());
}

// A block that is not sound fails with the line the whole-block reader logs
// for it, whether the fault lies in its header, at its end or halfway
// through its chunks, and however it is read.
TEST(Lzma2BlockReader, FailsWithTheWholeBlockReadersLine)
{
    const Bytes data = MixedData(300000, 9);
    const Bytes good = Block(data);
    Bytes corruptHalfway = good;
    corruptHalfway[corruptHalfway.size() / 2] ^= 0x40;
    const Bytes oneMore = WithDeclared(good, uint32_t(data.size()) + 1);
    const Bytes oneLess = WithDeclared(good, uint32_t(data.size()) - 1);
    // The short rows are a property byte, the declared size, then a chunk. In 28, 3, 1, 0, 2 the
    // control byte 1 means uncompressed with a dictionary reset, and 0, 2 is the chunk size less
    // one, so 3 bytes follow before the end marker 0. Each such row breaks one part: property 41
    // exceeds the format's maximum of 40, control 2 lacks the reset, and size field 3 carries 4
    // bytes where 3 are declared.
    const struct {
        const char* name;
        Bytes block;
        uint64_t maxSize;
    } cases[] = {
        {"empty", {}, kNoLimit},
        {"property only", {28}, kNoLimit},
        {"above the limit", good, data.size() - 1},
        {"bad property", {41, 0x03, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00}, kNoLimit},
        {"no dictionary reset", {28, 0x03, 0x02, 0x00, 0x02, 'a', 'b', 'c', 0x00}, kNoLimit},
        {"more after the size", {28, 0x03, 0x01, 0x00, 0x03, 'a', 'b', 'c', 'd', 0x00}, kNoLimit},
        {"one more", oneMore, kNoLimit},
        {"one less", oneLess, kNoLimit},
        {"corrupt halfway", corruptHalfway, kNoLimit},
        {"cut halfway", Bytes(good.begin(), good.begin() + good.size() / 2), kNoLimit},
        {"no end marker", Bytes(good.begin(), good.end() - 1), kNoLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        {
            LogCapture log;
            ByteSource in(c.block.data(), c.block.size());
            ByteSink whole;
            ASSERT_FALSE(binpatch::ReadLzma2Block(&in, &whole, c.maxSize));
            expected = log.messages;
        }
        // Requiring exactly one line keeps the later comparison from passing on two empty logs.
        ASSERT_EQ(expected.size(), 1u);
        for (uint64_t step : {uint64_t(1000), kNoLimit}) {
            LogCapture log;
            ByteSource in(c.block.data(), c.block.size());
            Bytes got;
            EXPECT_FALSE(ReadAll(&in, c.maxSize, {step}, &got));
            EXPECT_EQ(log.messages, expected);
            // Bytes may come out before the fault is met, but never more than the data holds, even
            // when the header declares 300001.
            EXPECT_LE(got.size(), data.size());
        }
    }
}

// A large block, first tried with a small dictionary, reads the same
// whether its matches stay within that dictionary (long zero runs) or reach
// back further (a stretch of noise repeated a megabyte and a half later), and
// a fault in either fails with the whole-block reader's line.
TEST(Lzma2BlockReader, LargeBlocksReadAlikeWhateverTheirMatchesReach)
{
    const uint64_t small = Lzma2BlockReader::kSmallDictionary;
    const uint64_t large = Lzma2BlockReader::kProbedFrom + small;
    Bytes sparse(large, 0);
    // One value every 4099 bytes: 7 at index 0, then 100 at 4099, as 127076 modulo 256.
    for (size_t i = 0; i < sparse.size(); i += 4099)
        sparse[i] = static_cast<uint8_t>(i * 31 + 7);
    // The stretch is one and a half small dictionaries long, so the second copy's random bytes
    // find their long matches that far back, out of the small dictionary's reach.
    const Bytes noise = MixedData(small + small / 2, 17);
    Bytes repeated = noise;
    repeated.insert(repeated.end(), noise.begin(), noise.end());
    // Pads with zeros or cuts, so that both cases have the same size.
    repeated.resize(large, 0);
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {{"near matches", sparse}, {"far matches", repeated}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes good = Block(c.data);
        {
            LogCapture log;
            ByteSource in(good.data(), good.size());
            Bytes got;
            // The step is slightly over half a window, so reads do not line up with window edges.
            EXPECT_TRUE(ReadAll(&in, kNoLimit, {Lzma2BlockReader::kWindow / 2 + 3}, &got));
            EXPECT_TRUE(got == c.data);
            EXPECT_TRUE(in.empty());
            EXPECT_TRUE(log.messages.empty());
        }
        // One fault lies a third of the way in, the other close to the end; XOR with a nonzero
        // value always changes the byte.
        for (size_t at : {good.size() / 3, good.size() - 8}) {
            Bytes corrupt = good;
            corrupt[at] ^= 0x21;
            std::vector<std::string> expected;
            {
                LogCapture log;
                ByteSource in(corrupt.data(), corrupt.size());
                ByteSink whole;
                ASSERT_FALSE(binpatch::ReadLzma2Block(&in, &whole, kNoLimit));
                expected = log.messages;
            }
            LogCapture log;
            ByteSource in(corrupt.data(), corrupt.size());
            Bytes got;
            EXPECT_FALSE(ReadAll(&in, kNoLimit, {100000}, &got));
            EXPECT_EQ(log.messages, expected);
        }
    }
}
