#include "suffixarray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using binpatch::BuildSuffixArray;

namespace {

constexpr int32_t kUntouched = -7;

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Runs BuildSuffixArray on an output one entry longer than needed and checks
// that the extra entry is left alone.
std::vector<int32_t> Sort(const std::vector<uint8_t>& text)
{
    const uint8_t dummy = 0;
    const int32_t n = static_cast<int32_t>(text.size());
    std::vector<int32_t> sa(text.size() + 1, kUntouched);
    EXPECT_EQ(BuildSuffixArray(text.empty() ? &dummy : text.data(), sa.data(), n), 0);
    EXPECT_EQ(sa.back(), kUntouched) << "wrote past the end";
    sa.pop_back();
    return sa;
}

std::vector<int32_t> NaiveSort(const std::vector<uint8_t>& text)
{
    std::vector<int32_t> sa(text.size());
    std::iota(sa.begin(), sa.end(), 0);
    std::sort(sa.begin(), sa.end(), [&](int32_t a, int32_t b) {
        return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
    });
    return sa;
}

std::vector<uint8_t> RandomText(std::mt19937& rng, size_t n, int symbols)
{
    std::vector<uint8_t> text(n);
    for (auto& c : text)
        c = static_cast<uint8_t>('a' + rng() % symbols);
    return text;
}

// Checks that sa is a permutation of 0..n-1 in increasing suffix order,
// without the cost of a full comparison sort.
::testing::AssertionResult IsSuffixArray(const std::vector<uint8_t>& text, const std::vector<int32_t>& sa)
{
    std::vector<bool> seen(text.size(), false);
    for (int32_t p : sa) {
        if (p < 0 || static_cast<size_t>(p) >= text.size() || seen[p])
            return ::testing::AssertionFailure() << "not a permutation at entry " << p;
        seen[p] = true;
    }
    for (size_t i = 1; i < sa.size(); ++i) {
        if (!std::lexicographical_compare(text.begin() + sa[i - 1], text.end(), text.begin() + sa[i], text.end()))
            return ::testing::AssertionFailure() << "out of order at index " << i;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(SuffixArray, Banana)
{
    EXPECT_EQ(Sort(Bytes("banana")), (std::vector<int32_t>{5, 3, 1, 0, 4, 2}));
}

TEST(SuffixArray, RunsOfOneByteSortShortestFirst)
{
    for (size_t n : {2u, 3u, 7u, 64u, 1000u, 4097u}) {
        for (uint8_t byte : {uint8_t(0), uint8_t('x'), uint8_t(255)}) {
            std::vector<int32_t> expected(n);
            for (size_t i = 0; i < n; ++i)
                expected[i] = static_cast<int32_t>(n - 1 - i);
            EXPECT_EQ(Sort(std::vector<uint8_t>(n, byte)), expected) << "n=" << n << " byte=" << int(byte);
        }
    }
}

TEST(SuffixArray, AllBytesDescending)
{
    std::vector<uint8_t> text(256);
    std::vector<int32_t> expected(256);
    for (int i = 0; i < 256; ++i) {
        text[i] = static_cast<uint8_t>(255 - i);
        expected[i] = 255 - i;
    }
    EXPECT_EQ(Sort(text), expected);
}

// Texts that never rise, and the same texts with one rise, near either end
// or in a run.
TEST(SuffixArray, FallingTextsAndOneRiseMatchNaiveSort)
{
    std::vector<uint8_t> falling;
    for (int value = 200; value >= 0; value -= 13)
        falling.insert(falling.end(), size_t(value % 7 + 1), static_cast<uint8_t>(value));
    for (size_t rise : {size_t(0), size_t(1), falling.size() / 2, falling.size() - 2, falling.size() - 1}) {
        std::vector<uint8_t> text = falling;
        if (rise != 0)
            text[rise] = 255;
        EXPECT_EQ(Sort(text), NaiveSort(text)) << "rise at " << rise;
    }
}

TEST(SuffixArray, AllBytesAscending)
{
    std::vector<uint8_t> text(256);
    for (int i = 0; i < 256; ++i)
        text[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Sort(text), NaiveSort(text));
}

TEST(SuffixArray, EmptyAndSingleByte)
{
    const uint8_t byte = 'q';
    int32_t sa[2] = {kUntouched, kUntouched};
    EXPECT_EQ(BuildSuffixArray(&byte, sa, 0), 0);
    EXPECT_EQ(sa[0], kUntouched);
    EXPECT_EQ(BuildSuffixArray(&byte, sa, 1), 0);
    EXPECT_EQ(sa[0], 0);
    EXPECT_EQ(sa[1], kUntouched);
}

TEST(SuffixArray, BadArgumentsLeaveOutputAlone)
{
    const uint8_t text[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        const uint8_t* text;
        bool withOutput;
        int32_t n;
    };
    const Case cases[] = {
        {"null text", nullptr, true, 4},
        {"null text, n 0", nullptr, true, 0},
        {"null output", text, false, 4},
        {"null output, n 0", text, false, 0},
        {"negative n", text, true, -1},
        {"most negative n", text, true, INT32_MIN},
    };
    for (const Case& c : cases) {
        int32_t sa[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        EXPECT_EQ(BuildSuffixArray(c.text, c.withOutput ? sa : nullptr, c.n), -1) << c.name;
        for (int32_t v : sa)
            EXPECT_EQ(v, kUntouched) << c.name;
    }
}

// Small alphabets give many equal LMS substrings, so these strings go through
// several levels of recursion.
TEST(SuffixArray, RandomSmallAlphabetsMatchNaiveSort)
{
    std::mt19937 rng(20261219);
    for (int symbols = 2; symbols <= 4; ++symbols) {
        for (int round = 0; round < 300; ++round) {
            const size_t n = round < 200 ? rng() % 64 : rng() % 4000;
            const std::vector<uint8_t> text = RandomText(rng, n, symbols);
            ASSERT_EQ(Sort(text), NaiveSort(text)) << "symbols=" << symbols << " text=" << std::string(text.begin(), text.end());
        }
    }
}

TEST(SuffixArray, StructuredStringsMatchNaiveSort)
{
    std::vector<std::vector<uint8_t>> texts;
    // Fibonacci words: the deepest recursion for their length.
    std::string a = "a", b = "ab";
    while (b.size() < 5000) {
        std::string next = b + a;
        a = b;
        b = next;
    }
    texts.push_back(Bytes(b));
    texts.push_back(Bytes(std::string(1000, 'a') + "b" + std::string(1000, 'a')));
    std::string periodic;
    for (int i = 0; i < 700; ++i)
        periodic += "abcab";
    texts.push_back(Bytes(periodic));
    std::vector<uint8_t> full;
    for (int round = 0; round < 8; ++round)
        for (int c = 0; c < 256; ++c)
            full.push_back(static_cast<uint8_t>((c * 37 + round) & 0xFF));
    texts.push_back(full);
    for (const auto& text : texts)
        EXPECT_EQ(Sort(text), NaiveSort(text)) << "length " << text.size();
}

// Long strings over few symbols produce reduced strings with thousands of
// names, so the larger-alphabet layouts of the counters are used too.
TEST(SuffixArray, LongRandomStringsAreSorted)
{
    std::mt19937 rng(7);
    for (int symbols : {2, 3, 4, 200}) {
        const std::vector<uint8_t> text = RandomText(rng, 200000, symbols);
        EXPECT_TRUE(IsSuffixArray(text, Sort(text))) << "symbols=" << symbols;
    }
}

// High and low bytes in turn make almost every other position a leftmost-S
// one, with hundreds of distinct substrings between them: the reduced strings
// then have large alphabets and little free space behind them, which takes
// every layout of the bucket counters. Copying the previous byte now and then
// spaces the positions out.
TEST(SuffixArray, AlternatingHighLowTextsAreSorted)
{
    std::mt19937 rng(3);
    auto makeText = [&](size_t n, int symbols, int copyEvery) {
        std::vector<uint8_t> text(n);
        for (size_t i = 0; i < n; ++i) {
            text[i] = static_cast<uint8_t>((i & 1) ? rng() % symbols : 128 + rng() % symbols);
            if (copyEvery != 0 && i != 0 && rng() % copyEvery == 0)
                text[i] = text[i - 1];
        }
        return text;
    };
    for (int symbols : {4, 5, 6}) {
        for (int copyEvery : {0, 10, 20}) {
            const std::vector<uint8_t> text = makeText(3000, symbols, copyEvery);
            EXPECT_EQ(Sort(text), NaiveSort(text)) << "symbols=" << symbols << " copyEvery=" << copyEvery;
        }
    }
    for (int symbols : {8, 12}) {
        const std::vector<uint8_t> text = makeText(200000, symbols, symbols == 8 ? 0 : 200);
        EXPECT_TRUE(IsSuffixArray(text, Sort(text))) << "symbols=" << symbols;
    }
}

// Sorting does not depend on what the output held before: with garbage in it
// (positions that look valid, huge and negative values) the result is the
// same as with a cleared one.
TEST(SuffixArray, GarbageInTheOutputDoesNotMatter)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        const size_t n = round < 30 ? 1 + rng() % 3000 : 50000 + rng() % 50000;
        std::vector<uint8_t> text = RandomText(rng, n, 2 + round % 5);
        if (round % 3 == 0)
            for (auto& c : text)
                c = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : c);
        std::vector<int32_t> clean(n, 0);
        ASSERT_EQ(BuildSuffixArray(text.data(), clean.data(), int32_t(n)), 0);
        std::vector<int32_t> dirty(n);
        for (auto& v : dirty) {
            switch (rng() % 4) {
            case 0: v = int32_t(rng() % n); break;
            case 1: v = INT32_MAX - int32_t(rng() % 3); break;
            case 2: v = INT32_MIN + int32_t(rng() % 3); break;
            default: v = int32_t(rng()); break;
            }
        }
        ASSERT_EQ(BuildSuffixArray(text.data(), dirty.data(), int32_t(n)), 0);
        ASSERT_EQ(dirty, clean) << "n=" << n;
        if (n <= 3000)
            ASSERT_EQ(clean, NaiveSort(text)) << "n=" << n;
        else
            ASSERT_TRUE(IsSuffixArray(text, clean)) << "n=" << n;
    }
}

// Every length around the 64-position steps in which the leftmost-S
// positions are found, and around the distance at which the scans load ahead,
// over alphabets of two to 256 symbols (the lowest and highest bytes included).
TEST(SuffixArray, LengthsAroundTheWordAndLookAheadSteps)
{
    std::mt19937 rng(5);
    for (size_t n = 2; n <= 300; ++n) {
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<uint8_t> text(n);
            for (auto& c : text) {
                const uint32_t r = rng();
                c = kind == 0 ? uint8_t(r % 2 == 0 ? 0 : 255) : kind == 1 ? uint8_t(r % 3) : uint8_t(r);
            }
            ASSERT_EQ(Sort(text), NaiveSort(text)) << "n=" << n << " kind=" << kind;
        }
    }
}

// Long repeats of a short period, with and without a change near the end:
// the reduced strings are repeats too, several levels deep.
TEST(SuffixArray, LongRepeatsOfShortPeriods)
{
    std::mt19937 rng(9);
    for (size_t period = 2; period <= 7; ++period) {
        for (bool changed : {false, true}) {
            std::vector<uint8_t> unit(period);
            for (auto& c : unit)
                c = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : 200 + rng() % 56);
            unit[0] = 0;
            unit[1] = 255;
            std::vector<uint8_t> text;
            while (text.size() < 5000)
                text.insert(text.end(), unit.begin(), unit.end());
            if (changed)
                text[text.size() - 3 * period] ^= 1;
            EXPECT_EQ(Sort(text), NaiveSort(text)) << "period=" << period << " changed=" << changed;
        }
    }
}

// A single rise at every place of a falling text, so that the rise is found
// at each offset of the 16-byte steps in which the text is checked, and in
// the tail behind them.
TEST(SuffixArray, OneRiseAtEveryPlaceOfAFallingText)
{
    std::vector<uint8_t> falling(70);
    for (size_t i = 0; i < falling.size(); ++i)
        falling[i] = static_cast<uint8_t>(250 - i / 3 * 7);
    EXPECT_EQ(Sort(falling), NaiveSort(falling));
    for (size_t rise = 1; rise < falling.size(); ++rise) {
        std::vector<uint8_t> text = falling;
        text[rise] = static_cast<uint8_t>(text[rise - 1] + 1);
        ASSERT_EQ(Sort(text), NaiveSort(text)) << "rise at " << rise;
    }
}
