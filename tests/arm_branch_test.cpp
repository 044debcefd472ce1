#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "arm_branch.h"

using namespace binpatch;

namespace {

struct PackCase {
    uint32_t form;
    uint32_t instruction;
    uint32_t rva;
    uint16_t op;
    uint32_t target;
};

// Worked by hand from the bit layouts of the five forms.
const PackCase kPackCases[] = {
    {0, 0xD0FE, 0x1000, 0x10D0, 0x00000000},     // beq . (-4 + 4)
    {0, 0xD105, 0x1000, 0x10D1, 0x0000000E},     // bne +10
    {1, 0xE7FE, 0x1000, 0x201C, 0x00000000},     // b .
    {1, 0xE010, 0x1000, 0x201C, 0x00000024},     // b +32
    {2, 0xEB000010, 0x1000, 0x30EB, 0x00000048}, // bl +64
    {2, 0xEAFFFFFE, 0x1000, 0x30EA, 0x00000000}, // b .
    {3, 0xF000F800, 0x1000, 0x44F7, 0x00000004}, // bl +0
    {3, 0xF7FFFFFE, 0x1000, 0x44F7, 0x00000000}, // bl -4
    {3, 0xF000E800, 0x1002, 0x42F6, 0x00000002}, // blx from a halfword site
    {3, 0xF000E800, 0x1000, 0x44F6, 0x00000004}, // blx from a word site
    {4, 0xF0408000, 0x1000, 0x5001, 0x00000004}, // bne.w +0
};

bool RoundTrips(uint32_t form, uint32_t instruction, uint32_t rva)
{
    uint16_t op = 0;
    uint32_t target = 0;
    uint32_t back = 0;
    return PackArmBranch(form, instruction, rva, &op, &target)
        && UnpackArmBranch(form, op, target, &back) && back == instruction;
}

} // namespace

TEST(ArmBranch, PacksWorkedExamples)
{
    for (const PackCase& c : kPackCases) {
        SCOPED_TRACE(testing::Message() << "form " << c.form << " insn 0x" << std::hex
                                        << c.instruction);
        uint16_t op = 0;
        uint32_t target = 0;
        ASSERT_TRUE(PackArmBranch(c.form, c.instruction, c.rva, &op, &target));
        EXPECT_EQ(op, c.op);
        EXPECT_EQ(target, c.target);
        uint32_t back = 0;
        ASSERT_TRUE(UnpackArmBranch(c.form, op, target, &back));
        EXPECT_EQ(back, c.instruction);
    }
}

TEST(ArmBranch, UnpackOfPackIsIdentityForEveryForm)
{
    // Every 16-bit Thumb branch, and a fixed pseudo-random sample of the
    // 32-bit forms over many site addresses.
    for (uint32_t i = 0xD000; i <= 0xDFFF; ++i)
        ASSERT_TRUE(RoundTrips(0, i, 0x2000)) << std::hex << i;
    for (uint32_t i = 0xE000; i <= 0xE7FF; ++i)
        ASSERT_TRUE(RoundTrips(1, i, 0x2000)) << std::hex << i;

    std::mt19937 random(20090218);
    for (int n = 0; n < 20000; ++n) {
        const uint32_t bits = random();
        const uint32_t rva = random() & ~1u;
        // ARM B/BL with any condition.
        const uint32_t arm = (bits & ~0x0E000000u) | 0x0A000000u;
        ASSERT_TRUE(RoundTrips(2, arm, rva)) << std::hex << arm;
        // Thumb-2 B.W / BL / BLX: 11110 S imm10 : 1 x J1 x J2 imm11 with bit
        // 12 or bit 14 set.
        uint32_t bl = (bits & 0x07FF7FFFu) | 0xF0008000u;
        if (!(bl & 0x5000u))
            bl |= 0x1000u;
        ASSERT_TRUE(RoundTrips(3, bl, rva)) << std::hex << bl;
        // Thumb-2 conditional branch: 11110 S cond imm6 : 10 J1 0 J2 imm11.
        const uint32_t bcc = (bits & 0x07FF2FFFu) | 0xF0008000u;
        ASSERT_TRUE(RoundTrips(4, bcc, rva)) << std::hex << bcc;
    }
}

TEST(ArmBranch, RefusesFormsAboveFour)
{
    uint16_t op = 0x1234;
    uint32_t target = 0x5678;
    uint32_t insn = 0x9ABC;
    EXPECT_FALSE(PackArmBranch(5, 0xD000, 0, &op, &target));
    EXPECT_FALSE(UnpackArmBranch(5, 0x1000, 0, &insn));
    EXPECT_EQ(op, 0x1234);
    EXPECT_EQ(target, 0x5678u);
    EXPECT_EQ(insn, 0x9ABCu);
    const uint16_t sizes[] = {2, 2, 4, 4, 4, 65535};
    for (uint32_t form = 0; form < 6; ++form)
        EXPECT_EQ(ArmOpSize(form), sizes[form]);
}
