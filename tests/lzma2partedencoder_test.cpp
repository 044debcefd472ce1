#include "lzma2partedencoder.h"
#include "lzmaioout.h"
#include "support/bytes.h"
#include "support/logcapture.h"
#include "support/lzma2chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

using binpatch::ByteSink;
using binpatch::ByteSource;
using binpatch::Lzma2EncodedPart;
using binpatch::Lzma2EncoderTuning;
using binpatch::Lzma2PartResult;
using binpatch::Lzma2PartedEncoder;
using binpatch::kLzma2PartPiece;

namespace {

constexpr Lzma2EncoderTuning kSparseTuning = {1, 0, 0, 273, 64u << 10, true};

// Sparse small values in long zero runs, like a diff area, with a stretch of
// bytes that do not compress (a part may start with an uncompressed chunk).
Bytes DiffLikeArea(size_t size)
{
    Bytes data(size, 0);
    std::mt19937 random(7);
    for (size_t i = 0; i < size; i += 1 + random() % 90)
        data[i] = static_cast<uint8_t>(random() % 5);
    for (size_t i = size / 3; i < size / 3 + size / 10 && i < size; ++i)
        data[i] = static_cast<uint8_t>(random());
    return data;
}

struct Encoding {
    bool ok = false;
    Bytes block;
};

// Encodes data with the cuts. With a lead, the first part starts at once and
// is given the area's first lead bytes in uneven steps while it runs;
// without, the area is complete before any part starts.
Encoding Encode(const Bytes& data, const std::vector<uint64_t>& cuts, uint64_t lead,
                const Lzma2EncoderTuning& tuning = kSparseTuning, uint64_t capacity = 0)
{
    Encoding result;
    ByteSink out;
    {
        Lzma2PartedEncoder encoder(data.data(), capacity != 0 ? capacity : data.size() + 1, tuning);
        if (lead != 0) {
            encoder.StartFirstPart();
            std::mt19937 random(static_cast<uint32_t>(data.size()));
            const uint64_t given = std::min<uint64_t>(lead, data.size());
            uint64_t size = 0;
            while (size < given) {
                size = std::min<uint64_t>(given, size + 1 + random() % 40000);
                encoder.Grow(size);
                if (random() % 4 == 0)
                    std::this_thread::yield();
            }
        }
        encoder.End(data.size(), cuts, static_cast<unsigned>(cuts.size() + 1));
        result.ok = encoder.WriteBlock(&out);
    }
    result.block = Contents(out);
    return result;
}

// The block decodes to data with every byte of it used, holds exactly one
// dictionary reset (its first chunk) and starts a chunk with fresh coder
// state at every cut.
void ExpectJoinedBlockOf(const Bytes& block, const Bytes& data, const std::vector<uint64_t>& cuts)
{
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block[0], 28) << "the level's property byte";
    ByteSource in(block.data(), block.size());
    ByteSink out;
    ASSERT_TRUE(binpatch::ReadLzma2Block(&in, &out));
    EXPECT_TRUE(Contents(out) == data);
    EXPECT_TRUE(in.empty());

    std::vector<Lzma2Chunk> chunks;
    ASSERT_TRUE(ReadLzma2Chunks(block.data(), block.size(), &chunks));
    if (data.empty())
        return;
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks[0].ResetsDictionary());
    for (size_t i = 1; i < chunks.size(); ++i)
        EXPECT_FALSE(chunks[i].ResetsDictionary()) << "chunk at " << chunks[i].offset;
    for (const uint64_t cut : cuts) {
        const auto at = std::find_if(chunks.begin(), chunks.end(), [cut](const Lzma2Chunk& c) { return c.offset == cut; });
        ASSERT_NE(at, chunks.end()) << "no chunk starts at the cut " << cut;
        // An uncompressed chunk leaves the fresh state to the next LZMA chunk.
        EXPECT_TRUE(at->ResetsState() || at->control == 2) << "cut " << cut << " control " << int(at->control);
    }
}

} // namespace

TEST(Lzma2PartedEncoder, JoinedPartsDecodeToTheArea)
{
    const Bytes data = DiffLikeArea(300000);
    const uint64_t size = data.size();
    const uint64_t noise = size / 3;
    const uint64_t piece = kLzma2PartPiece;
    const std::vector<std::vector<uint64_t>> cutTables = {
        {},
        {1},                                // a part of one byte first
        {size - 1},                         // and last
        {150000},                           // in the middle
        {100000, 100001, 100002},           // parts of one byte in between
        {noise, noise + 500},               // at the start of and inside the noise
        {noise + size / 10},                // at its end
        {piece - 1, piece, piece + 1},      // around the pieces fed to the encoder
        {2 * piece, 3 * piece, 4 * piece},  // on them
        {17, 45000, 90001, 200000, 250007}, // many parts
    };
    for (const auto& cuts : cutTables) {
        SCOPED_TRACE(testing::PrintToString(cuts));
        const Encoding encoding = Encode(data, cuts, 0);
        ASSERT_TRUE(encoding.ok);
        ExpectJoinedBlockOf(encoding.block, data, cuts);
    }
}

TEST(Lzma2PartedEncoder, CutsInsideAndOutsideZeroRuns)
{
    // Long zero runs with single values: cuts on a value, just before and
    // after it, and in the middle of a run.
    Bytes data(200000, 0);
    for (size_t i = 1000; i < data.size(); i += 1000)
        data[i] = static_cast<uint8_t>(i / 1000);
    for (const std::vector<uint64_t>& cuts :
         {std::vector<uint64_t>{50000}, {49999}, {50001}, {50500}, {50000, 50001, 150500}}) {
        SCOPED_TRACE(testing::PrintToString(cuts));
        const Encoding encoding = Encode(data, cuts, 0);
        ASSERT_TRUE(encoding.ok);
        ExpectJoinedBlockOf(encoding.block, data, cuts);
    }
}

TEST(Lzma2PartedEncoder, BytesDoNotDependOnTiming)
{
    // The first part runs ahead while the area grows; the block must equal
    // the one made from the complete area, every time.
    const Bytes data = DiffLikeArea(5 * kLzma2PartPiece + 777);
    const std::vector<uint64_t> cuts = {2 * kLzma2PartPiece + 5, 4 * kLzma2PartPiece};
    const Encoding reference = Encode(data, cuts, 0);
    ASSERT_TRUE(reference.ok);
    ExpectJoinedBlockOf(reference.block, data, cuts);
    for (const uint64_t lead : {uint64_t(1), kLzma2PartPiece, kLzma2PartPiece + 1, cuts[0]}) {
        for (int round = 0; round < 3; ++round) {
            const Encoding early = Encode(data, cuts, lead);
            ASSERT_TRUE(early.ok) << lead;
            EXPECT_TRUE(early.block == reference.block) << "lead " << lead << " round " << round;
        }
    }
    // A first part that ends on a whole piece, grown exactly to it.
    const Bytes whole = DiffLikeArea(3 * kLzma2PartPiece);
    const Encoding wholeReference = Encode(whole, {}, 0);
    const Encoding wholeEarly = Encode(whole, {}, whole.size());
    ASSERT_TRUE(wholeReference.ok && wholeEarly.ok);
    EXPECT_TRUE(wholeEarly.block == wholeReference.block);
    ExpectJoinedBlockOf(wholeEarly.block, whole, {});
}

TEST(Lzma2PartedEncoder, EmptyAndShortAreas)
{
    for (const size_t size : {size_t(0), size_t(1), size_t(2)}) {
        const Bytes data(size, 3);
        for (const uint64_t lead : {uint64_t(0), uint64_t(10)}) {
            const Encoding encoding = Encode(data, {}, lead, kSparseTuning, 1000);
            ASSERT_TRUE(encoding.ok) << size;
            ExpectJoinedBlockOf(encoding.block, data, {});
        }
    }
    const Bytes two = {1, 2};
    const Encoding split = Encode(two, {1}, 0);
    ASSERT_TRUE(split.ok);
    ExpectJoinedBlockOf(split.block, two, {1});
}

TEST(Lzma2PartedEncoder, CutsOutOfOrderFail)
{
    const Bytes data = DiffLikeArea(200000);
    const struct {
        std::vector<uint64_t> cuts;
        uint64_t lead;
    } cases[] = {
        {{0}, 0},
        {{200, 100}, 0},
        {{5, 5}, 0},
        {{data.size()}, 0},
        {{data.size() + 10}, 0},
        {{70000}, 140000}, // below what the first part was given
    };
    for (const auto& c : cases) {
        LogCapture log;
        const Encoding encoding = Encode(data, c.cuts, c.lead);
        EXPECT_FALSE(encoding.ok) << testing::PrintToString(c.cuts);
        EXPECT_TRUE(log.Contains("Error Lzma2Enc_Encode: parts out of order"));
    }
}

TEST(Lzma2PartedEncoder, SettingsTheFormatCannotCarryFail)
{
    const Bytes data = DiffLikeArea(100000);
    const Lzma2EncoderTuning bad = {3, 2, 2, 0, 0, false}; // lc + lp above 4
    for (const uint64_t lead : {uint64_t(0), uint64_t(30000)}) {
        LogCapture log;
        const Encoding encoding = Encode(data, {40000, 70000}, lead, bad);
        EXPECT_FALSE(encoding.ok);
        EXPECT_TRUE(log.Contains("Error Lzma2Enc_SetProps"));
    }
}

TEST(Lzma2PartedEncoder, WriteBlockNeedsTheEnd)
{
    const Bytes data = DiffLikeArea(1000);
    Lzma2PartedEncoder encoder(data.data(), data.size(), kSparseTuning);
    encoder.StartFirstPart();
    encoder.Grow(800);
    LogCapture log;
    ByteSink out;
    EXPECT_FALSE(encoder.WriteBlock(&out));
    EXPECT_TRUE(log.Contains("Error Lzma2Enc_Encode: area not complete"));
    // Destroyed while its first part waits for more bytes: it must not hang.
}

TEST(Lzma2PartedEncoder, OneFailedPartFailsTheBlock)
{
    // Three good part streams, encoded on their own; then each in turn marked
    // as failed (or cut short) while the others stay good.
    const Bytes data = DiffLikeArea(90000);
    const std::vector<uint64_t> starts = {0, 30000, 60000};
    std::vector<Lzma2EncodedPart> good(3);
    for (size_t i = 0; i < good.size(); ++i) {
        const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : data.size();
        good[i].result = binpatch::EncodeLzma2Part(
            data.data(), starts[i], data.size(), kSparseTuning,
            [end](uint64_t, bool* complete) {
                *complete = true;
                return end;
            },
            &good[i].stream);
        ASSERT_EQ(good[i].result, Lzma2PartResult::kDone);
    }
    const auto copyOf = [&good] {
        std::vector<Lzma2EncodedPart> parts(good.size());
        for (size_t i = 0; i < good.size(); ++i) {
            parts[i].result = good[i].result;
            EXPECT_TRUE(parts[i].stream.Write(good[i].stream.data(), good[i].stream.size()));
        }
        return parts;
    };
    {
        std::vector<Lzma2EncodedPart> parts = copyOf();
        ByteSink block;
        ASSERT_TRUE(binpatch::JoinLzma2Parts(data.size(), kSparseTuning, &parts, &block));
        ExpectJoinedBlockOf(Contents(block), data, {starts[1], starts[2]});
    }
    for (size_t failed = 0; failed < good.size(); ++failed) {
        for (const Lzma2PartResult result : {Lzma2PartResult::kFailed, Lzma2PartResult::kNotRun}) {
            std::vector<Lzma2EncodedPart> parts = copyOf();
            parts[failed].result = result;
            ByteSink block;
            LogCapture log;
            EXPECT_FALSE(binpatch::JoinLzma2Parts(data.size(), kSparseTuning, &parts, &block)) << failed;
            EXPECT_TRUE(log.Contains("Error Lzma2Enc_Encode"));
            EXPECT_EQ(block.size(), 0u) << "nothing is written before every part is known good";
        }
        // A part that produced nothing.
        std::vector<Lzma2EncodedPart> parts = copyOf();
        parts[failed].stream = ByteSink();
        ByteSink block;
        LogCapture log;
        EXPECT_FALSE(binpatch::JoinLzma2Parts(data.size(), kSparseTuning, &parts, &block)) << failed;
    }
}
