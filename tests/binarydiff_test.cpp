#include "binarydiff.h"

#include "crc.h"
#include "lzmaioout.h"
#include "support/bytes.h"
#include "support/logcapture.h"
#include "support/lzma2chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using binpatch::ApplyBinaryDiff;
using binpatch::ByteSink;
using binpatch::ByteSource;
using binpatch::CreateBinaryDiff;

namespace {

// A limit above every result of these tests.
constexpr uint64_t kAnyNewSize = 1u << 26;

Bytes Diff(const Bytes& oldBytes, const Bytes& newBytes, bool withHeader, uint32_t method)
{
    ByteSource old(oldBytes.data(), oldBytes.size());
    ByteSource fresh(newBytes.data(), newBytes.size());
    ByteSink diff;
    EXPECT_TRUE(CreateBinaryDiff(&old, &fresh, &diff, withHeader, method));
    EXPECT_TRUE(old.empty());
    EXPECT_TRUE(fresh.empty());
    return Contents(diff);
}

struct ApplyResult {
    bool ok;
    Bytes out;
    std::vector<std::string> errors;
};

ApplyResult Apply(const Bytes& oldBytes, const Bytes& diffBytes, bool withHeader)
{
    LogCapture errors;
    ByteSource old(oldBytes.data(), oldBytes.size());
    ByteSource diff(diffBytes.data(), diffBytes.size());
    ByteSink out;
    const bool ok = ApplyBinaryDiff(&old, &diff, &out, withHeader, kAnyNewSize);
    EXPECT_EQ(old.remaining(), oldBytes.size()) << "the old source moved";
    return {ok, Contents(out), errors.messages};
}

Bytes Varint(uint32_t value)
{
    ByteSink sink;
    EXPECT_TRUE(sink.WriteVarint32(value));
    return Contents(sink);
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

struct Run {
    int32_t diffCount;
    int32_t extraCount;
    int32_t oldStep;
};

// A method-0 body as bytes: the three lengths, then the areas.
Bytes Method0Body(const std::vector<Run>& runs, const Bytes& diffArea, const Bytes& extraArea)
{
    ByteSink control;
    for (const Run& run : runs) {
        EXPECT_TRUE(control.WriteVarint32Signed(run.diffCount));
        EXPECT_TRUE(control.WriteVarint32Signed(run.extraCount));
        EXPECT_TRUE(control.WriteVarint32Signed(run.oldStep));
    }
    const Bytes controlArea = Contents(control);
    return Varint(uint32_t(controlArea.size())) + Varint(uint32_t(diffArea.size())) +
           Varint(uint32_t(extraArea.size())) + controlArea + diffArea + extraArea;
}

Bytes Header(uint32_t crc)
{
    return Text("QMDIFF10") + Varint(crc);
}

uint32_t Crc(const Bytes& bytes)
{
    return binpatch::ComputeCrc32(bytes.data(), bytes.size());
}

// A binary-looking old file and a new one with a few changed, inserted and
// removed bytes.
std::pair<Bytes, Bytes> EditedPair()
{
    Bytes old = RandomBytes(20000, 1);
    for (size_t i = 0; i < old.size(); i += 7)
        old[i] = 0; // some structure, like a table of small values
    Bytes fresh = old;
    fresh[100] ^= 0x55;
    fresh[5000] += 3;
    fresh.insert(fresh.begin() + 9000, {1, 2, 3, 4, 5, 6, 7, 8});
    fresh.erase(fresh.begin() + 15000, fresh.begin() + 15100);
    fresh.insert(fresh.end(), {9, 9, 9});
    return {old, fresh};
}

} // namespace

TEST(BinaryDiff, RoundTripsEveryMethodWithAndWithoutHeader)
{
    const auto edited = EditedPair();
    const Bytes small = Text("the quick brown fox jumps over the lazy dog");
    const struct {
        const char* name;
        Bytes old;
        Bytes fresh;
    } pairs[] = {
        {"identical", edited.first, edited.first},
        {"empty old", {}, small},
        {"empty new", small, {}},
        {"both empty", {}, {}},
        {"edited binary", edited.first, edited.second},
        {"unrelated", small, RandomBytes(3000, 9)},
    };
    for (const auto& pair : pairs) {
        for (uint32_t method : {0u, 1u, 2u}) {
            for (bool withHeader : {false, true}) {
                SCOPED_TRACE(std::string(pair.name) + " method " + std::to_string(method) +
                             (withHeader ? " with header" : " without header"));
                const Bytes diff = Diff(pair.old, pair.fresh, withHeader, method);
                ASSERT_FALSE(diff.empty());
                EXPECT_EQ(diff[withHeader ? 8 + Varint(Crc(pair.fresh)).size() : 0], method);
                const ApplyResult result = Apply(pair.old, diff, withHeader);
                EXPECT_TRUE(result.ok);
                EXPECT_EQ(result.out, pair.fresh);
                EXPECT_TRUE(result.errors.empty());
            }
        }
    }
}

TEST(BinaryDiff, CreatesTheExpectedBytes)
{
    const Bytes abc = Text("abc");
    const Bytes five = Text("abcde");
    const struct {
        const char* name;
        Bytes old;
        Bytes fresh;
        bool withHeader;
        Bytes diff;
    } cases[] = {
        // No run at all: method, new size 0, three zero lengths.
        {"empty new", abc, {}, false, {0x00, 0x00, 0x00, 0x00, 0x00}},
        // One run of extra bytes only.
        {"empty old", {}, abc, false, Bytes{0x00, 0x03, 0x03, 0x00, 0x03, 0x00, 0x06, 0x00} + abc},
        // One run of five zero diff bytes, stepping back to the start.
        {"identical", five, five, false, Bytes{0x00, 0x05, 0x03, 0x05, 0x00, 0x0A, 0x00, 0x09} + Bytes(5, 0)},
        {"identical with header", five, five, true,
         Header(Crc(five)) + Bytes{0x00, 0x05, 0x03, 0x05, 0x00, 0x0A, 0x00, 0x09} + Bytes(5, 0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Diff(c.old, c.fresh, c.withHeader, 0), c.diff) << c.name;
}

Bytes RandomSymbols(size_t n, uint32_t seed, uint32_t symbols)
{
    std::mt19937 rng(seed);
    Bytes bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng() % symbols);
    return bytes;
}

// The diff bytes follow from the search and scan rules alone, so their size
// and CRC are fixed for given inputs. Each pair takes the scan through other
// rules: extensions both ways and matches that are skipped, the stop for a
// long match that beats the current alignment by a few bytes only, runs of
// zeros, and extensions that overlap and are split between two runs.
TEST(BinaryDiff, DiffBytesAreFixedByTheSearch)
{
    Bytes fewSymbolsOld = RandomSymbols(6000, 1, 4);
    Bytes fewSymbolsNew = fewSymbolsOld;
    {
        std::mt19937 rng(1000);
        fewSymbolsNew[100] ^= 1;
        fewSymbolsNew.insert(fewSymbolsNew.begin() + 2000, fewSymbolsOld.begin() + 4000, fewSymbolsOld.begin() + 4300);
        fewSymbolsNew.erase(fewSymbolsNew.begin() + 5000, fewSymbolsNew.begin() + 5040);
        for (int i = 0; i < 30; ++i)
            fewSymbolsNew[rng() % fewSymbolsNew.size()] ^= 2;
    }

    // new = p + q; old = p + (q with three bytes changed) + q.
    const Bytes p = RandomSymbols(3000, 4, 256);
    const Bytes q = RandomSymbols(20000, 5, 256);
    Bytes nearQ = q;
    for (size_t at : {5000, 9000, 15000})
        nearQ[at] ^= 1;
    const Bytes longMatchOld = p + nearQ + q;
    const Bytes longMatchNew = p + q;

    Bytes zerosNew(50000, 0);
    zerosNew[10] = 1;
    zerosNew[20000] = 7;
    zerosNew.insert(zerosNew.begin() + 30000, 50, 9);

    const Bytes shuffledOld = RandomSymbols(3600, 6, 2);
    Bytes shuffledNew = shuffledOld;
    {
        std::mt19937 rng(1006);
        for (int e = 0; e < 20; ++e) {
            const size_t at = rng() % shuffledNew.size();
            switch (e % 4) {
            case 0: {
                const size_t to = 2000 + rng() % 500;
                const size_t from = rng() % 2000;
                shuffledNew.insert(shuffledNew.begin() + at, shuffledOld.begin() + from, shuffledOld.begin() + to);
                break;
            }
            case 1:
                shuffledNew.erase(shuffledNew.begin() + at,
                                  shuffledNew.begin() + std::min<size_t>(shuffledNew.size(), at + rng() % 30));
                break;
            case 2:
                shuffledNew[at] ^= 1;
                break;
            default:
                shuffledNew.insert(shuffledNew.begin() + at, static_cast<uint8_t>(rng() % 4));
                break;
            }
        }
    }

    const struct {
        const char* name;
        Bytes old;
        Bytes fresh;
        size_t diffSize;
        uint32_t diffCrc;
    } cases[] = {
        {"few symbols, edits and a moved block", fewSymbolsOld, fewSymbolsNew, 6286, 0x1db6b5f9},
        {"long exact match beside a near one", longMatchOld, longMatchNew, 23022, 0xd4647039},
        {"zeros with a few changes", Bytes(50000, 0), zerosNew, 50064, 0x5bd3cb6b},
        {"two symbols, copied and cut ranges", shuffledOld, shuffledNew, 10811, 0x35251ada},
    };
    for (const auto& c : cases) {
        const Bytes diff = Diff(c.old, c.fresh, false, 0);
        EXPECT_EQ(diff.size(), c.diffSize) << c.name;
        EXPECT_EQ(Crc(diff), c.diffCrc) << c.name;
        const ApplyResult result = Apply(c.old, diff, false);
        EXPECT_TRUE(result.ok) << c.name;
        EXPECT_EQ(result.out, c.fresh) << c.name;
    }
}

TEST(BinaryDiff, SmallEditsGiveSmallExtraArea)
{
    const auto edited = EditedPair();
    const Bytes diff = Diff(edited.first, edited.second, false, 0);
    ByteSource source(diff.data(), diff.size());
    uint8_t method = 0xFF;
    uint32_t newSize = 0, controlLength = 0, diffLength = 0, extraLength = 0;
    ASSERT_TRUE(source.Read(&method, 1));
    ASSERT_TRUE(source.ReadVarint32(&newSize));
    ASSERT_TRUE(source.ReadVarint32(&controlLength));
    ASSERT_TRUE(source.ReadVarint32(&diffLength));
    ASSERT_TRUE(source.ReadVarint32(&extraLength));
    EXPECT_EQ(newSize, edited.second.size());
    EXPECT_EQ(diffLength + extraLength, newSize);
    EXPECT_LT(extraLength, 64u);
    EXPECT_LT(controlLength, 64u);
}

namespace {

// The diff at the start of bytes stored in the form, or nothing when that
// fails; *left receives how many bytes it did not read.
std::pair<bool, Bytes> Stored(const Bytes& bytes, uint64_t maxAreasSize, binpatch::StoredDiffForm form,
                              uint64_t* left = nullptr)
{
    ByteSource source(bytes.data(), bytes.size());
    ByteSink out;
    const bool ok = binpatch::StoreBinaryDiff(&source, &out, maxAreasSize, form);
    if (left)
        *left = source.remaining();
    return {ok, ok ? Contents(out) : Bytes()};
}

} // namespace

// Whatever the method a diff was made with, stored uncompressed it is the
// method-0 diff of the same scan, byte for byte, and stored for an enclosing
// block it is a method-1 diff of the same areas; it reads exactly its own
// bytes, and areas beyond the limit are refused. The pair is large enough for
// method 1 to encode its diff area in parts.
TEST(BinaryDiff, StoredInAnotherFormADiffKeepsItsRunsAndAreas)
{
    using binpatch::StoredDiffForm;
    Bytes old = RandomBytes(300000, 4);
    for (size_t i = 0; i < old.size(); i += 5)
        old[i] = 0;
    Bytes fresh = old;
    for (size_t i = 0; i < fresh.size(); i += 4099)
        fresh[i] += 7;
    fresh.insert(fresh.begin() + 120000, 300, 0x5A);
    const Bytes uncompressed = Diff(old, fresh, false, binpatch::kDiffUncompressed);
    // Method byte, new size, three lengths: the areas are all that follows.
    uint64_t areas = uncompressed.size() - 1 - Varint(uint32_t(fresh.size())).size();
    {
        ByteSource lengths(uncompressed.data() + uncompressed.size() - areas, areas);
        uint32_t length = 0;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(lengths.ReadVarint32(&length));
        areas = lengths.remaining();
    }
    const Bytes trailer = Text("next");
    using binpatch::kDiffOneLzma2Block;
    using binpatch::kDiffThreeLzma2Blocks;
    for (uint32_t method : {binpatch::kDiffUncompressed, kDiffThreeLzma2Blocks, kDiffOneLzma2Block}) {
        for (StoredDiffForm form : {StoredDiffForm::kUncompressed, StoredDiffForm::kForEnclosingBlock}) {
            SCOPED_TRACE(std::to_string(method) + (form == StoredDiffForm::kUncompressed ? " uncompressed" : " enclosed"));
            const Bytes made = Diff(old, fresh, false, method);
            uint64_t left = 0;
            const auto stored = Stored(made + trailer, areas, form, &left);
            ASSERT_TRUE(stored.first);
            EXPECT_EQ(left, trailer.size());
            if (form == StoredDiffForm::kUncompressed) {
                EXPECT_TRUE(stored.second == uncompressed);
            } else {
                EXPECT_EQ(stored.second[0], kDiffThreeLzma2Blocks);
                EXPECT_TRUE(Stored(stored.second, areas, StoredDiffForm::kUncompressed).second == uncompressed);
                const ApplyResult applied = Apply(old, stored.second, false);
                EXPECT_TRUE(applied.ok && applied.out == fresh);
            }
            EXPECT_FALSE(Stored(made, areas - 1, form).first);
            for (size_t cut : {size_t(0), size_t(1), made.size() / 2, made.size() - 1})
                EXPECT_FALSE(Stored(Bytes(made.begin(), made.begin() + long(cut)), areas, form).first) << cut;
        }
    }
    EXPECT_FALSE(Stored(Bytes{3, 0, 0, 0, 0}, areas, StoredDiffForm::kUncompressed).first) << "method 3";
}

TEST(BinaryDiff, CreateRefusesUnknownMethod)
{
    LogCapture errors;
    const Bytes abc = Text("abc");
    ByteSource old(abc.data(), abc.size());
    ByteSource fresh(abc.data(), abc.size());
    ByteSink diff;
    EXPECT_FALSE(CreateBinaryDiff(&old, &fresh, &diff, false, 3));
    EXPECT_EQ(errors.messages, std::vector<std::string>{"Invalid compression method"});
}

TEST(BinaryDiff, HandMadeMethod0DiffsApply)
{
    const Bytes old = Text("0123456789");
    // Run 1: "01" + 1 each ("12"), then "xy"; step back 2 to the start.
    // Run 2: "0123" unchanged, then nothing, leaving a triple, diff and extra
    // bytes over.
    const Bytes body = Method0Body({{2, 2, -2}, {4, 0, 0}, {1, 1, 1}}, {1, 1, 0, 0, 0, 0, 7}, Text("xyz"));
    const ApplyResult result = Apply(old, Bytes{0x00} + Varint(8) + body, false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, Text("12xy0123"));
    EXPECT_TRUE(result.errors.empty());

    const Bytes withHeader = Header(Crc(Text("12xy0123"))) + Bytes{0x00} + Varint(8) + body;
    EXPECT_TRUE(Apply(old, withHeader, true).ok);
}

TEST(BinaryDiff, CorruptDiffsFailWithTheirMessage)
{
    const Bytes old = Text("0123456789");
    const Bytes good = Method0Body({{2, 2, 0}}, {0, 0}, Text("ab"));
    const Bytes goodOut = Text("01ab");
    const struct {
        const char* name;
        Bytes diff;
        bool withHeader;
        const char* message; // null: fails without a message
    } cases[] = {
        {"crc mismatch", Header(Crc(goodOut) ^ 1) + Bytes{0x00} + Varint(4) + good, true, "crc mismatch"},
        {"header read with the flag off", Header(Crc(goodOut)) + Bytes{0x00} + Varint(4) + good, false,
         "Invalid compression method"},
        {"wrong magic", Text("QMDIFF11") + Varint(Crc(goodOut)) + Bytes{0x00} + Varint(4) + good, true,
         "Corrupt patch header"},
        {"short magic", Text("QMDIF"), true, nullptr},
        {"missing crc", Text("QMDIFF10") + Bytes{0x80}, true, "Could not read crc"},
        {"unknown method 3", Bytes{0x03} + Varint(4) + good, false, "Invalid compression method"},
        {"unknown method 255", Bytes{0xFF} + Varint(4) + good, false, "Invalid compression method"},
        {"no method", {}, false, nullptr},
        {"no new size", Bytes{0x00}, false, nullptr},
        {"no lengths", Bytes{0x00} + Varint(4) + Bytes{0x03, 0x02}, false, nullptr},
        {"areas longer than the diff", Bytes{0x00} + Varint(4) + Varint(3) + Varint(2) + Varint(3) + Bytes(7, 0),
         false, nullptr},
        {"control area exhausted", Bytes{0x00} + Varint(6) + good, false, "Corrupt patch reading control"},
        {"diff count past the new size", Bytes{0x00} + Varint(1) + good, false, "Corrupt patch"},
        {"extra count past the new size", Bytes{0x00} + Varint(3) + good, false, "Corrupt patch"},
        {"negative diff count", Bytes{0x00} + Varint(4) + Method0Body({{-1, 2, 0}}, {}, Text("ab")), false,
         nullptr},
        {"negative extra count", Bytes{0x00} + Varint(4) + Method0Body({{2, -2, 0}}, {0, 0}, {}), false, nullptr},
        {"old step before the start", Bytes{0x00} + Varint(4) + Method0Body({{1, 0, -2}, {1, 0, 0}}, {0, 0}, {}),
         false, nullptr},
        {"old range past the end", Bytes{0x00} + Varint(4) + Method0Body({{0, 0, 8}, {3, 0, 0}}, {0, 0, 0}, {}),
         false, nullptr},
        {"diff area over-read", Bytes{0x00} + Varint(4) + Method0Body({{3, 0, 0}}, {0, 0}, {}), false, nullptr},
        {"extra area over-read", Bytes{0x00} + Varint(4) + Method0Body({{0, 4, 0}}, {}, Text("abc")), false,
         nullptr},
        // The step wraps the old position round to a negative value.
        {"step of INT32_MAX after a run", Bytes{0x00} + Varint(4) + Method0Body({{1, 0, 0x7FFFFFFF}, {1, 0, 0}}, {0, 0}, {}),
         false, nullptr},
        // The old position is INT32_MAX; one more byte lies past any old data.
        {"step of INT32_MAX, then a read", Bytes{0x00} + Varint(4) + Method0Body({{0, 1, 0x7FFFFFFF}, {1, 0, 0}}, {0}, Text("a")),
         false, nullptr},
        {"most negative step", Bytes{0x00} + Varint(4) + Method0Body({{1, 0, INT32_MIN}, {1, 0, 0}}, {0, 0}, {}),
         false, nullptr},
    };
    for (const auto& c : cases) {
        const ApplyResult result = Apply(old, c.diff, c.withHeader);
        EXPECT_FALSE(result.ok) << c.name;
        if (c.message)
            EXPECT_EQ(result.errors, std::vector<std::string>{c.message}) << c.name;
        else
            EXPECT_TRUE(result.errors.empty()) << c.name << ": " << (result.errors.empty() ? "" : result.errors[0]);
    }
}

TEST(BinaryDiff, DeclaredSizeBeyondTheDataReservesNoMore)
{
    LogCapture errors;
    const Bytes old = Text("0123456789");
    const Bytes diffBytes = Bytes{0x00} + Varint(0xFFFFFFFFu) + Method0Body({{2, 2, 0}}, {0, 0}, Text("ab"));
    ByteSource oldSource(old.data(), old.size());
    ByteSource diff(diffBytes.data(), diffBytes.size());
    ByteSink out;
    // No limit of the caller's stops the size here.
    EXPECT_FALSE(ApplyBinaryDiff(&oldSource, &diff, &out, false, UINT64_MAX));
    EXPECT_EQ(errors.messages, std::vector<std::string>{"Corrupt patch reading control"});
    EXPECT_LE(out.capacity(), 256u);
}

TEST(BinaryDiff, DiffSourceAdvancesPastTheDiff)
{
    const Bytes old = Text("0123456789");
    const Bytes diffBytes = Bytes{0x00} + Varint(4) + Method0Body({{2, 2, 0}}, {0, 0}, Text("ab")) + Text("tail");
    ByteSource oldSource(old.data(), old.size());
    ByteSource diff(diffBytes.data(), diffBytes.size());
    ByteSink out;
    ASSERT_TRUE(ApplyBinaryDiff(&oldSource, &diff, &out, false, kAnyNewSize));
    EXPECT_EQ(Bytes(diff.current(), diff.end()), Text("tail"));
}

TEST(BinaryDiffDeathTest, OutputMustBeEmpty)
{
    const Bytes old = Text("0123456789");
    const Bytes diffBytes = Bytes{0x00} + Varint(4) + Method0Body({{2, 2, 0}}, {0, 0}, Text("ab"));
    EXPECT_EXIT(
        {
            ByteSource oldSource(old.data(), old.size());
            ByteSource diff(diffBytes.data(), diffBytes.size());
            ByteSink out;
            out.Write("x", 1);
            ApplyBinaryDiff(&oldSource, &diff, &out, false, kAnyNewSize);
        },
        ::testing::ExitedWithCode(1), "");
}

// Damaged diffs of every method must fail or succeed cleanly (the sanitizers
// watch every read), and a success always yields exactly the declared size.
TEST(BinaryDiff, MutatedDiffsNeverMisbehave)
{
    const auto edited = EditedPair();
    const Bytes old(edited.first.begin(), edited.first.begin() + 4000);
    Bytes fresh(edited.second.begin(), edited.second.begin() + 4200);
    fresh[10] ^= 1;
    std::mt19937 rng(99);
    for (uint32_t method : {0u, 1u, 2u}) {
        const Bytes diff = Diff(old, fresh, false, method);
        const int rounds = method == 0 ? 3000 : 300;
        for (int round = 0; round < rounds; ++round) {
            Bytes damaged = diff;
            const int changes = 1 + int(rng() % 4);
            for (int c = 0; c < changes; ++c) {
                const size_t at = rng() % damaged.size();
                switch (rng() % 3) {
                case 0:
                    damaged[at] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    break;
                default:
                    damaged.resize(at);
                    break;
                }
                if (damaged.empty())
                    break;
            }
            LogCapture quiet;
            ByteSource oldSource(old.data(), old.size());
            ByteSource diffSource(damaged.data(), damaged.size());
            ByteSink out;
            uint32_t declared = 0;
            ByteSource sizeReader(damaged.data(), damaged.size());
            uint8_t methodByte = 0;
            const bool haveSize = sizeReader.Read(&methodByte, 1) && sizeReader.ReadVarint32(&declared);
            if (ApplyBinaryDiff(&oldSource, &diffSource, &out, false, kAnyNewSize)) {
                ASSERT_TRUE(haveSize);
                EXPECT_EQ(out.size(), declared) << "method " << method << " round " << round;
            }
        }
    }
}

namespace {

TEST(BinaryDiff, LargeDiffAreasRoundTrip)
{
    // Sizes whose diff area is encoded in one, two and three parts: a table
    // of small values where every 4096th byte moved by one, as in code whose
    // addresses shifted.
    for (size_t size : {size_t(300) << 10, size_t(700) << 10, size_t(1200) << 10}) {
        SCOPED_TRACE(size);
        Bytes old = RandomBytes(size, 3);
        for (size_t i = 0; i < old.size(); ++i)
            old[i] = i % 5 != 0 ? 0 : old[i] & 15;
        Bytes fresh = old;
        for (size_t i = 77; i < fresh.size(); i += 4096)
            ++fresh[i];
        fresh.insert(fresh.begin() + fresh.size() / 2, 300, 0xEE);
        const Bytes diff = Diff(old, fresh, true, 1);
        EXPECT_LT(diff.size(), size / 100);
        const ApplyResult result = Apply(old, diff, true);
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(result.out == fresh);
    }
}

TEST(BinaryDiff, CostlyDiffAreasEncodeInPartsTheSameEveryTime)
{
    // Small changes every few dozen bytes, as in code whose addresses all
    // moved: a diff area of short zero runs, which the encoder takes in parts.
    Bytes old = RandomBytes(size_t(600) << 10, 11);
    Bytes fresh = old;
    std::mt19937 rng(5);
    for (size_t i = 0; i < fresh.size(); i += 20 + rng() % 60)
        fresh[i] = static_cast<uint8_t>(fresh[i] + 1 + rng() % 3);
    fresh.insert(fresh.begin() + 300000, 5000, 0x5A);
    const Bytes diff = Diff(old, fresh, false, 1);
    EXPECT_TRUE(Diff(old, fresh, false, 1) == diff);
    const ApplyResult result = Apply(old, diff, false);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.out == fresh);

    // Method byte, new size, the control block; then the diff area's block,
    // which starts afresh (keeping its dictionary) where each part begins.
    ByteSource in(diff.data(), diff.size());
    uint8_t method = 0;
    uint32_t newSize = 0;
    ASSERT_TRUE(in.Read(&method, 1) && in.ReadVarint32(&newSize));
    ByteSink control;
    ASSERT_TRUE(binpatch::ReadLzma2Block(&in, &control));
    const uint8_t* diffBlock = in.current();
    ByteSink diffArea;
    ASSERT_TRUE(binpatch::ReadLzma2Block(&in, &diffArea));
    std::vector<Lzma2Chunk> chunks;
    ASSERT_TRUE(ReadLzma2Chunks(diffBlock, static_cast<size_t>(in.current() - diffBlock), &chunks));
    size_t partStarts = 0;
    for (size_t i = 1; i < chunks.size(); ++i) {
        EXPECT_FALSE(chunks[i].ResetsDictionary());
        partStarts += chunks[i].ResetsState() ? 1 : 0;
    }
    EXPECT_GE(partStarts, 2u);
    EXPECT_LE(partStarts, 3u);
}

} // namespace

namespace {

// Keeps what it is handed, piece by piece; refuses everything once it holds
// limit bytes.
class CollectingOutput : public binpatch::ByteOutput {
public:
    explicit CollectingOutput(uint64_t limit = UINT64_MAX) : limit_(limit) {}
    bool Write(const uint8_t* data, uint64_t size) override
    {
        if (bytes.size() + size > limit_)
            return false;
        largestPiece = std::max(largestPiece, size);
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    Bytes bytes;
    uint64_t largestPiece = 0;

private:
    uint64_t limit_;
};

binpatch::SplitBytes SplitAt(const Bytes& bytes, size_t at)
{
    return binpatch::SplitBytes(bytes.data(), at, bytes.data() + at, bytes.size() - at);
}

} // namespace

TEST(BinaryDiff, OldBytesInPiecesReadAsOneRun)
{
    const Bytes old = Text("0123456789");
    // One run adds 1 to all ten old bytes, the next reads the last three
    // again; every cut of the old bytes must give the same result.
    const Bytes body = Method0Body({{10, 1, -3}, {3, 0, 0}}, Bytes(13, 1), Text("-"));
    const Bytes diff = Bytes{0x00} + Varint(14) + body;
    const Bytes expected = Text("123456789:-89:");
    for (size_t at = 0; at <= old.size(); ++at) {
        SCOPED_TRACE(at);
        ByteSource inMemory(diff.data(), diff.size());
        ByteSink out;
        EXPECT_TRUE(ApplyBinaryDiff(SplitAt(old, at), &inMemory, &out, false, kAnyNewSize));
        EXPECT_EQ(Contents(out), expected);

        ByteSource streamed(diff.data(), diff.size());
        CollectingOutput collected;
        uint32_t crc = 0;
        EXPECT_TRUE(ApplyBinaryDiff(SplitAt(old, at), &streamed, &collected, false, kAnyNewSize, &crc));
        EXPECT_EQ(collected.bytes, expected);
        EXPECT_EQ(crc, Crc(expected));
    }
    // Several pieces, two of them empty, each run crossing some.
    const size_t cuts[] = {0, 1, 1, 3, 4, 4, 7, 10};
    binpatch::SplitBytes pieces;
    for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i)
        ASSERT_TRUE(pieces.Append(old.data() + cuts[i], cuts[i + 1] - cuts[i]));
    ASSERT_EQ(pieces.size(), old.size());
    ByteSource overPieces(diff.data(), diff.size());
    ByteSink piecesOut;
    EXPECT_TRUE(ApplyBinaryDiff(pieces, &overPieces, &piecesOut, false, kAnyNewSize));
    EXPECT_EQ(Contents(piecesOut), expected);
    while (pieces.count() < binpatch::SplitBytes::kMaxPieces)
        EXPECT_TRUE(pieces.Append(nullptr, 0));
    EXPECT_FALSE(pieces.Append(nullptr, 0)) << "more pieces than there is room for";

    // A run that reads one byte past the second piece fails however the old
    // bytes are cut.
    const Bytes beyond = Bytes{0x00} + Varint(11) + Method0Body({{11, 0, 0}}, Bytes(11, 0), {});
    for (size_t at : {size_t(0), size_t(5), old.size()}) {
        ByteSource source(beyond.data(), beyond.size());
        CollectingOutput collected;
        EXPECT_FALSE(ApplyBinaryDiff(SplitAt(old, at), &source, &collected, false, kAnyNewSize));
    }
}

TEST(BinaryDiff, StreamedResultComesInPiecesAndStopsAtARefusedWrite)
{
    // Three megabytes, so that the result is handed on in several pieces.
    const Bytes old = RandomBytes(3u << 20, 11);
    Bytes fresh = old;
    for (size_t i = 5; i < fresh.size(); i += 100000)
        fresh[i] ^= 0x5A;
    fresh.insert(fresh.begin() + (1u << 20), 1000, 0x11);
    const Bytes diff = Diff(old, fresh, true, 0);

    ByteSource source(diff.data(), diff.size());
    CollectingOutput collected;
    uint32_t crc = 0;
    ASSERT_TRUE(ApplyBinaryDiff(SplitAt(old, old.size() / 3), &source, &collected, true, kAnyNewSize, &crc));
    EXPECT_TRUE(collected.bytes == fresh);
    EXPECT_EQ(crc, Crc(fresh));
    EXPECT_LE(collected.largestPiece, uint64_t(1) << 20);
    EXPECT_TRUE(source.empty());

    // An output that refuses a piece ends the application with a failure.
    ByteSource again(diff.data(), diff.size());
    CollectingOutput full(2u << 20);
    EXPECT_FALSE(ApplyBinaryDiff(SplitAt(old, 0), &again, &full, true, kAnyNewSize));
    EXPECT_LE(full.bytes.size(), size_t(2) << 20);
}

TEST(BinaryDiff, CompressedAreaThatBreaksHalfwayFailsTheApplication)
{
    // A diff area far larger than the window in which it is decoded while
    // the runs read it.
    const size_t size = 768u << 10;
    const Bytes old = RandomBytes(size, 21);
    Bytes fresh = old;
    for (size_t i = 0; i < fresh.size(); i += 3)
        fresh[i] = static_cast<uint8_t>(fresh[i] + (i >> 12));
    const Bytes diff = Diff(old, fresh, false, 1);

    // Where the diff area's block lies.
    ByteSource walk(diff.data(), diff.size());
    uint8_t method = 0;
    uint32_t newSize = 0;
    ByteSink area;
    ASSERT_TRUE(walk.Read(&method, 1) && walk.ReadVarint32(&newSize));
    ASSERT_TRUE(binpatch::ReadLzma2Block(&walk, &area));
    const size_t diffStart = size_t(walk.current() - diff.data());
    ASSERT_TRUE(binpatch::ReadLzma2Block(&walk, &area));
    const size_t diffEnd = size_t(walk.current() - diff.data());

    Bytes broken = diff;
    for (size_t i = 0; i < 64; ++i)
        broken[(diffStart + diffEnd) / 2 + i] ^= 0x21;
    std::vector<std::string> expected;
    {
        LogCapture log;
        ByteSource in(broken.data() + diffStart, broken.size() - diffStart);
        ByteSink whole;
        EXPECT_FALSE(binpatch::ReadLzma2Block(&in, &whole));
        expected = log.messages;
    }
    ASSERT_EQ(expected.size(), 1u);

    // In memory and streamed, the application fails with the block's line
    // and nothing else, once part of the result has been made.
    LogCapture log;
    ByteSource inMemory(broken.data(), broken.size());
    ByteSink out;
    EXPECT_FALSE(ApplyBinaryDiff(SplitAt(old, 1000), &inMemory, &out, false, kAnyNewSize));
    ByteSource streamed(broken.data(), broken.size());
    CollectingOutput collected;
    EXPECT_FALSE(ApplyBinaryDiff(SplitAt(old, 1000), &streamed, &collected, false, kAnyNewSize));
    EXPECT_LT(collected.bytes.size(), fresh.size());
    EXPECT_EQ(log.messages, std::vector<std::string>({expected[0], expected[0]}));

    // The sound diff still applies, in memory and streamed.
    ByteSource sound(diff.data(), diff.size());
    CollectingOutput soundOut;
    EXPECT_TRUE(ApplyBinaryDiff(SplitAt(old, 1000), &sound, &soundOut, false, kAnyNewSize));
    EXPECT_TRUE(soundOut.bytes == fresh);
    EXPECT_TRUE(Apply(old, diff, false).out == fresh);
}
