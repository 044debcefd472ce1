/*
 * Checks the state that disassemblers inherit from their base class, and the lookup of points in
 * address ranges. A probe subclass opens the base's helpers, so failure reasons, bounded pointers
 * and the length limit are driven without a real executable format. The range test compares each
 * answer with a plain walk over the same random table.
 */
#include "address_ranges.h"
#include "disassembler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace binpatch;

namespace {

// Exposes the base's helpers; accepts nothing.
class ProbeDisassembler : public Disassembler {
public:
    using Disassembler::Disassembler;
    using Disassembler::LimitLength;
    using Disassembler::PointerAt;

    // MarkBad stores the reason and yields false, so a check can fail in one return; MarkGood
    // yields true and resets the reason to null.
    bool CheckHeader() override { return MarkBad("probe"); }
    bool DisassembleInto(DisassembledProgram*) override { return false; }
    bool Accept() { return MarkGood(); }
};

} // namespace

TEST(BinpatchDisassembler, FailureReasonLifecycle)
{
    const uint8_t image[4] = {};
    ProbeDisassembler probe(image, sizeof image);
    EXPECT_EQ(probe.Kind(), UNKNOWN);
    EXPECT_STREQ(probe.failure_reason(), "uninitialized");
    EXPECT_FALSE(probe.CheckHeader());
    EXPECT_STREQ(probe.failure_reason(), "probe");
    EXPECT_TRUE(probe.Accept());
    EXPECT_EQ(probe.failure_reason(), nullptr);
}

TEST(BinpatchDisassembler, PointerAtRefusesRangesOutsideTheImage)
{
    std::vector<uint8_t> image(16);
    ProbeDisassembler probe(image.data(), image.size());
    struct Range {
        uint64_t offset;
        uint64_t size;
        bool inside;
    };
    // An empty range may start at the very end (16) but not beyond it (17). In the rows
    // {UINT64_MAX, 2} and {2, UINT64_MAX} the sum wraps to 1, so a bounds check on offset + size
    // alone would accept them.
    const Range ranges[] = {
        {0, 16, true},  {16, 0, true},         {15, 1, true},         {15, 2, false},
        {16, 1, false}, {17, 0, false},        {0, 17, false},        {UINT64_MAX, 2, false},
        {2, UINT64_MAX, false},                {UINT64_MAX, UINT64_MAX, false},
    };
    for (const Range& r : ranges) {
        const uint8_t* p = probe.PointerAt(r.offset, r.size);
        if (r.inside)
            EXPECT_EQ(p, image.data() + r.offset) << r.offset << "+" << r.size;
        else
            EXPECT_EQ(p, nullptr) << r.offset << "+" << r.size;
    }

    // The limit also bounds PointerAt: 4 + 8 = 12 is refused although the image has 16 bytes,
    // while 4 + 4 ends exactly at the limit. end() still marks the full image.
    probe.LimitLength(8);
    EXPECT_EQ(probe.length(), 8u);
    EXPECT_EQ(probe.PointerAt(4, 8), nullptr);
    EXPECT_EQ(probe.PointerAt(4, 4), image.data() + 4);
    probe.LimitLength(100); // never raised
    EXPECT_EQ(probe.length(), 8u);
    EXPECT_EQ(probe.start(), image.data());
    EXPECT_EQ(probe.end(), image.data() + 16);
}

TEST(BinpatchDisassembler, AddressRangesAnswerAsAWalkOverTheTable)
{
    // Overlapping, nested, empty and repeated ranges: the union and the
    // first holder of every point agree with a walk over the table.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<AddressRanges::Range> table;
        for (int i = 0; i < 40; ++i) {
            const uint64_t begin = random() % 200;
            table.push_back({begin, begin + random() % 30});
        }
        // The copy lands at index 40 and must never be reported, since index 0 holds the same
        // points.
        table.push_back(table.front());
        std::vector<uint64_t> points;
        // Descending points show that answers follow query order. Range ends reach at most 199 +
        // 29 = 228, so points from 228 up have no holder.
        for (uint64_t point = 0; point < 240; ++point)
            points.push_back(239 - point);
        const AddressRanges ranges(table);
        const std::vector<size_t> first = AddressRanges::FirstHolding(table, points);
        ASSERT_EQ(first.size(), points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            size_t expected = AddressRanges::kNone;
            for (size_t k = 0; k < table.size() && expected == AddressRanges::kNone; ++k) {
                if (table[k].begin <= points[i] && points[i] < table[k].end)
                    expected = k;
            }
            EXPECT_EQ(first[i], expected) << points[i];
            EXPECT_EQ(ranges.Contains(points[i]), expected != AddressRanges::kNone) << points[i];
        }
    }
}
