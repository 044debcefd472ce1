/*
 * Builds small programs by hand and checks what the encoder makes of them. Labels are requested by
 * RVA, instructions pointing at them are appended in image order, NumberLabelsInOrder gives the
 * labels their indexes, TrimProgramLabels may then drop rarely used ARM labels, and the encoder
 * writes ops, operands and copied bytes to separate tables. Some tests compare those tables entry
 * by entry; the round trip assembles the program again and compares the bytes with the starting
 * image. With labels present, numbering has to come before trimming and encoding.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "disassembled_program.h"
#include "arm_branch.h"
#include "encoded_program.h"
#include "support/executableroundtrip.h"

using namespace binpatch;

namespace {

// The copy is a plain vector, which GoogleTest can compare and print, and it does not depend on
// the encoded program staying alive.
std::vector<uint32_t> Table(const CheckedBuffer<uint32_t>& table)
{
    return std::vector<uint32_t>(table.begin(), table.end());
}

// Returns null when encoding fails, since EXPECT_EQ does not stop the test; callers that read the
// result assert on it first and release it with DeleteEncodedProgram.
EncodedProgram* Encode(DisassembledProgram& program)
{
    EncodedProgram* encoded = nullptr;
    EXPECT_EQ(EncodeDisassembledProgram(&program, &encoded), PATCH_OK);
    return encoded;
}

// An ARM program over real op bytes: one Thumb branch site per reference.
struct ArmFixture {
    // Instructions keep pointers into these bytes, so the vector must not be resized once a
    // reference has been appended.
    std::vector<uint8_t> image = std::vector<uint8_t>(64, 0);
    DisassembledProgram program{ELF_32_ARM};

    // Asks for the label anew for each site, because each request raises the label's count, the
    // number that trimming goes by. The ASSERT leaves only this helper, not the calling test.
    void Reference(uint32_t targetRva, int times, uint16_t op = 0x10D0)
    {
        for (int n = 0; n < times; ++n) {
            const uint8_t* site = &image[(next++ % 32) * 2];
            ASSERT_TRUE(program.AppendRel32Arm(op, program.GetOrAddRel32Label(targetRva), site, 2));
        }
    }
    // Carries on across calls, so references get neighbouring two-byte sites; after 32 sites the
    // 64 bytes are used up and it wraps to the start.
    unsigned next = 0;
};

} // namespace

TEST(DisassembledProgram, NumbersAbs32ThenRel32LabelsInRvaOrder)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    // The labels are requested in falling RVA order, so the rising indexes below can only come
    // from sorting.
    AddressLabel* rel2000 = program.GetOrAddRel32Label(0x2000);
    AddressLabel* rel1000 = program.GetOrAddRel32Label(0x1000);
    AddressLabel* rel0500 = program.GetOrAddRel32Label(0x500);
    AddressLabel* abs3000 = program.GetOrAddAbs32Label(0x3000);
    AddressLabel* abs1000 = program.GetOrAddAbs32Label(0x1000);
    ASSERT_TRUE(rel2000 && rel1000 && rel0500 && abs3000 && abs1000);
    // The same RVA in both maps gives two labels.
    EXPECT_NE(rel1000, abs1000);
    EXPECT_EQ(program.GetOrAddRel32Label(0x1000), rel1000);
    // The count follows requests, not instructions: no instruction uses this label, yet it counts
    // 2 and later gets an index.
    EXPECT_EQ(rel1000->count, 2);
    EXPECT_EQ(rel2000->index, -1);

    ASSERT_TRUE(program.AppendOrigin(0x1000));
    ASSERT_TRUE(program.AppendRel32(rel2000));
    ASSERT_TRUE(program.AppendAbs32(abs3000));
    ASSERT_TRUE(program.AppendRel32(rel0500));
    ASSERT_TRUE(program.AppendAbs32(abs1000));
    // Instructions hold label pointers, so indexes given after appending still reach the encoder.
    // Each map is numbered from 0 on its own.
    program.NumberLabelsInOrder();

    EXPECT_EQ(abs1000->index, 0);
    EXPECT_EQ(abs3000->index, 1);
    EXPECT_EQ(rel0500->index, 0);
    EXPECT_EQ(rel1000->index, 1);
    EXPECT_EQ(rel2000->index, 2);

    EncodedProgram* encoded = Encode(program);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(Table(encoded->abs32_rvas()), (std::vector<uint32_t>{0x1000, 0x3000}));
    EXPECT_EQ(Table(encoded->rel32_rvas()), (std::vector<uint32_t>{0x500, 0x1000, 0x2000}));
    // Op 0 sets the origin, 3 is a rel32 and 4 an abs32 reference. Operands go to their own tables
    // in order of use: the rel32 references to 0x2000 and 0x500 become indexes 2 and 0.
    EXPECT_EQ(Table(encoded->ops()), (std::vector<uint32_t>{0, 3, 4, 3, 4}));
    EXPECT_EQ(Table(encoded->rel32_ix()), (std::vector<uint32_t>{2, 0}));
    EXPECT_EQ(Table(encoded->abs32_ix()), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(Table(encoded->origins()), (std::vector<uint32_t>{0x1000}));
    DeleteEncodedProgram(encoded);
}

TEST(DisassembledProgram, SharesSingleByteInstructionsAndMergesCopies)
{
    const uint8_t run[] = {0xAA, 0xBB, 0xCC};
    DisassembledProgram program(WIN_32_X86);
    program.set_image_base(0x400000);
    ASSERT_TRUE(program.AppendByte(0x41));
    ASSERT_TRUE(program.AppendByte(0x41));
    ASSERT_TRUE(program.AppendByte(0x42));
    ASSERT_EQ(program.instruction_count(), 3u);
    // Equal bytes share one instruction object, so a change made through one position would show
    // at the other.
    EXPECT_EQ(program.instruction(0), program.instruction(1));
    // The byte sits above the low four bits, which hold 3 here: 0x41 * 16 + 3 = 1043.
    EXPECT_EQ(program.instruction(0)->header, 0x41u * 16 + 3);
    // The relocation op splits the bytes, since a copy can merge only neighbours in the
    // instruction order.
    ASSERT_TRUE(program.AppendPeRelocs());
    ASSERT_TRUE(program.AppendByte(0x43));
    ASSERT_TRUE(program.AppendBytes(run, 0));
    ASSERT_TRUE(program.AppendBytes(run, 3));
    program.NumberLabelsInOrder();

    EncodedProgram* encoded = Encode(program);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(encoded->image_base(), 0x400000u);
    // Three single bytes in a row become one copy of 3; after the relocation
    // op a single byte, an empty run and a run of 3 merge into one copy of 4.
    EXPECT_EQ(Table(encoded->ops()), (std::vector<uint32_t>{1, 5, 1}));
    EXPECT_EQ(Table(encoded->copy_counts()), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(encoded->copy_bytes().begin(), encoded->copy_bytes().end()),
              (std::vector<uint8_t>{0x41, 0x41, 0x42, 0x43, 0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(encoded->rel32_rvas().empty());
    EXPECT_TRUE(encoded->abs32_rvas().empty());
    DeleteEncodedProgram(encoded);
}

TEST(DisassembledProgram, PeRelocationOpFollowsTheKind)
{
    for (ExecutableKind kind : {WIN_32_X86, WIN_32_X64}) {
        DisassembledProgram program(kind);
        ASSERT_TRUE(program.AppendPeRelocs());
        EncodedProgram* encoded = Encode(program);
        ASSERT_NE(encoded, nullptr);
        EXPECT_EQ(Table(encoded->ops()), (std::vector<uint32_t>{kind == WIN_32_X86 ? 5u : 8u}));
        DeleteEncodedProgram(encoded);
    }
}

TEST(DisassembledProgram, TrimLeavesOtherKindsAlone)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    // One use would be few enough to drop the label in an ARM program; here both label and
    // instruction must survive.
    AddressLabel* label = program.GetOrAddRel32Label(0x1234);
    ASSERT_TRUE(program.AppendRel32(label));
    program.NumberLabelsInOrder();
    EXPECT_EQ(TrimProgramLabels(&program), PATCH_OK);
    EXPECT_EQ(program.rel32_labels().size(), 1u);
    EXPECT_EQ(program.instruction(0)->kind(), uint32_t(ProgramInstruction::REL32));
}

TEST(DisassembledProgram, TrimDropsArmLabelsUsedAtMostFiveTimes)
{
    ArmFixture arm;
    // Each byte equals its offset, so the copied bytes checked at the end tell which sites they
    // came from.
    for (size_t i = 0; i < arm.image.size(); ++i)
        arm.image[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(arm.program.AppendOrigin(0x8000));
    // Six and five uses lie on either side of the limit. The sites take bytes 0 to 11, 12 to 21
    // and 22 to 23.
    arm.Reference(0x9000, 6); // stays
    arm.Reference(0x8800, 5); // goes
    arm.Reference(0xA000, 1); // goes
    // Shares its RVA with a rel32 label that goes, to show that trimming leaves the abs32 map
    // alone.
    ASSERT_TRUE(arm.program.AppendAbs32(arm.program.GetOrAddAbs32Label(0x8800)));
    arm.program.NumberLabelsInOrder();
    // Indexes: 0x8800 -> 0, 0x9000 -> 1, 0xA000 -> 2.

    ASSERT_EQ(TrimProgramLabels(&arm.program), PATCH_OK);
    ASSERT_EQ(arm.program.rel32_labels().size(), 1u);
    EXPECT_EQ(arm.program.rel32_labels().begin()->first, 0x9000u);
    // Trimming does not renumber: the label keeps index 1 although it is now the only one, which
    // leaves a hole at 0.
    EXPECT_EQ(arm.program.rel32_labels().begin()->second->index, 1);
    EXPECT_EQ(arm.program.abs32_labels().size(), 1u);

    // Trimmed references are turned into byte runs in place, so the count stays 14: the origin,
    // six kept references, six runs and the abs32 reference.
    ASSERT_EQ(arm.program.instruction_count(), 1u + 6 + 5 + 1 + 1);
    for (uint64_t i = 1; i <= 6; ++i)
        EXPECT_EQ(arm.program.instruction(i)->kind(), uint32_t(ProgramInstruction::REL32_ARM));
    for (uint64_t i = 7; i <= 12; ++i) {
        const ProgramInstruction* insn = arm.program.instruction(i);
        EXPECT_EQ(insn->kind(), uint32_t(ProgramInstruction::BYTE_RUN));
        EXPECT_EQ(insn->value, 2u);
        // Instruction 0 is the origin, so instruction i covers site i - 1; instruction 7, for
        // example, starts at byte 12.
        EXPECT_EQ(insn->bytes, &arm.image[(i - 1) * 2]);
    }

    EncodedProgram* encoded = Encode(arm.program);
    ASSERT_NE(encoded, nullptr);
    // Index 0 was trimmed: its hole takes the entry before it, 0.
    EXPECT_EQ(Table(encoded->rel32_rvas()), (std::vector<uint32_t>{0, 0x9000}));
    EXPECT_EQ(Table(encoded->rel32_ix()), (std::vector<uint32_t>(6, 1)));
    // A kept ARM reference writes its own op value, 0x10D0, to the table. The six runs of 2 bytes
    // merge into one copy of 12.
    EXPECT_EQ(Table(encoded->ops()),
              (std::vector<uint32_t>{0, 0x10D0, 0x10D0, 0x10D0, 0x10D0, 0x10D0, 0x10D0, 1, 4}));
    EXPECT_EQ(Table(encoded->copy_counts()), (std::vector<uint32_t>{12}));
    EXPECT_EQ(std::vector<uint8_t>(encoded->copy_bytes().begin(), encoded->copy_bytes().end()),
              std::vector<uint8_t>(arm.image.begin() + 12, arm.image.begin() + 24));
    DeleteEncodedProgram(encoded);
}

TEST(DisassembledProgram, TrimFailsOnAnArmReferenceWithoutBytes)
{
    ArmFixture arm;
    // The label has a single use and would be trimmed, but a length of 0 leaves no bytes to put in
    // place of the reference.
    ASSERT_TRUE(arm.program.AppendRel32Arm(0x3000, arm.program.GetOrAddRel32Label(0x100),
                                           arm.image.data(), 0));
    arm.program.NumberLabelsInOrder();
    EXPECT_EQ(TrimProgramLabels(&arm.program), PATCH_TRIM_FAILED);
}

TEST(DisassembledProgram, ProgramWithoutLabelsEncodesEmptyTables)
{
    DisassembledProgram program(ELF_64_X64);
    ASSERT_TRUE(program.AppendOrigin(0));
    program.NumberLabelsInOrder();
    EncodedProgram* encoded = Encode(program);
    ASSERT_NE(encoded, nullptr);
    EXPECT_TRUE(encoded->rel32_rvas().empty());
    EXPECT_TRUE(encoded->abs32_rvas().empty());
    DeleteEncodedProgram(encoded);
}

TEST(DisassembledProgram, DeleteFunctionsAcceptNull)
{
    DeleteDisassembledProgram(nullptr);
    DeleteEncodedProgram(nullptr);
    DeleteDisassembledProgram(new DisassembledProgram(MACHO_X64));
    // Starts as a non-null value, so the last check proves that a failed call itself writes null.
    EncodedProgram* encoded = reinterpret_cast<EncodedProgram*>(1);
    EXPECT_EQ(EncodeDisassembledProgram(nullptr, &encoded), PATCH_FAILED);
    EXPECT_EQ(encoded, nullptr);
}

namespace {

// A little image laid out as a disassembler would see it (file offset =
// RVA): code, a rel32 call operand, an abs32 pointer, an ARM branch, more
// code, a relocation entry for the pointer and a tail.
struct Image {
    std::vector<uint8_t> bytes;

    void Append(std::initializer_list<uint8_t> more) { bytes.insert(bytes.end(), more); }
    // Lowest byte first: 0x30 becomes 30 00 00 00.
    void AppendU32(uint32_t value)
    {
        Append({uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
    }
};

std::vector<uint8_t> RoundTrip(DisassembledProgram& program, bool trim)
{
    program.NumberLabelsInOrder();
    if (trim) {
        EXPECT_EQ(TrimProgramLabels(&program), PATCH_OK);
    }
    return WriteReadAndAssemble(Encode(program));
}

} // namespace

TEST(DisassembledProgram, EncodesAndAssemblesBackToTheImage)
{
    for (ExecutableKind kind : {EXE_ELF_32_X86, ELF_32_ARM}) {
        for (bool trim : {false, true}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " trim " << trim);
            const bool arm = kind == ELF_32_ARM;
            Image image;
            image.Append({0x55, 0x89, 0xE5, 0xE8});
            // A call operand counts from the end of its field: the field at 4 ends at 8, so
            // reaching 0x40 takes 0x38.
            image.AppendU32(0x40 - 8);       // 4: call 0x40
            image.AppendU32(0x30);           // 8: pointer to 0x30
            image.AppendU32(0xF000F810);     // 12: bl, halfwords swapped below
            // Thumb stores the high halfword first, each one little-endian: 10 F8 00 F0 becomes 00
            // F0 10 F8.
            std::swap(image.bytes[12], image.bytes[14]);
            std::swap(image.bytes[13], image.bytes[15]);
            image.Append({0x90, 0x90, 0x90, 0x90});
            image.AppendU32(8);              // 20: relocation entry of the pointer
            image.AppendU32(arm ? 23 : 8);
            image.Append({1, 2, 3, 4, 5, 6, 7, 8, 9});
            image.bytes.resize(0x50, 0xCC);

            DisassembledProgram program(kind);
            // Taken only after the last resize, which may move the bytes; the instructions
            // appended below point into them.
            const uint8_t* base = image.bytes.data();
            ASSERT_TRUE(program.AppendOrigin(0));
            ASSERT_TRUE(program.AppendBytes(base, 4));
            ASSERT_TRUE(program.AppendRel32(program.GetOrAddRel32Label(0x40)));
            ASSERT_TRUE(program.AppendAbs32(program.GetOrAddAbs32Label(0x30)));
            if (arm) {
                uint16_t op = 0;
                uint32_t target = 0;
                ASSERT_TRUE(PackArmBranch(3, 0xF000F810, 12, &op, &target));
                // The unpacked target is relative to the branch, so its address, 12, is added to
                // get the label's RVA.
                ASSERT_TRUE(program.AppendRel32Arm(op, program.GetOrAddRel32Label(12 + target),
                                                   base + 12, 4));
            } else {
                ASSERT_TRUE(program.AppendBytes(base + 12, 4));
            }
            ASSERT_TRUE(program.AppendBytes(base + 16, 4));
            // Stands for the eight entry bytes 20 to 27, which are not appended; assembling must
            // rebuild them from the pointer at 8. The next run therefore starts at 28.
            ASSERT_TRUE(arm ? program.AppendElfArmRelocs() : program.AppendElfRelocs());
            ASSERT_TRUE(program.AppendBytes(base + 28, uint32_t(image.bytes.size() - 28)));

            EXPECT_EQ(RoundTrip(program, trim), image.bytes);
        }
    }
}

TEST(DisassembledProgram, RenumbersAndToleratesNullLabels)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    AddressLabel* first = program.GetOrAddRel32Label(0x2000);
    program.NumberLabelsInOrder();
    EXPECT_EQ(first->index, 0);
    // The lower RVA takes index 0 and pushes the older label to 1, so numbering must be repeated
    // after labels are added.
    AddressLabel* second = program.GetOrAddRel32Label(0x1000);
    program.NumberLabelsInOrder();
    EXPECT_EQ(second->index, 0);
    EXPECT_EQ(first->index, 1);

    // A null label is still appended, but cannot be encoded.
    EXPECT_TRUE(program.AppendRel32(nullptr));
    EXPECT_EQ(program.instruction_count(), 1u);
    EncodedProgram* encoded = nullptr;
    EXPECT_EQ(EncodeDisassembledProgram(&program, &encoded), PATCH_FAILED);
    EXPECT_EQ(encoded, nullptr);
}
