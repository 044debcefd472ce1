#include "disassembler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace binpatch;

namespace {

// Exposes the base's helpers; accepts nothing.
class ProbeDisassembler : public Disassembler {
public:
    using Disassembler::Disassembler;
    using Disassembler::LimitLength;
    using Disassembler::PointerAt;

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

    probe.LimitLength(8);
    EXPECT_EQ(probe.length(), 8u);
    EXPECT_EQ(probe.PointerAt(4, 8), nullptr);
    EXPECT_EQ(probe.PointerAt(4, 4), image.data() + 4);
    probe.LimitLength(100); // never raised
    EXPECT_EQ(probe.length(), 8u);
    EXPECT_EQ(probe.start(), image.data());
    EXPECT_EQ(probe.end(), image.data() + 16);
}
