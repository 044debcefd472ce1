#include "arm_branch.h"
#include "disassembled_program.h"
#include "disassembler_elf32_arm.h"
#include "disassembler_elf32_x86.h"
#include "disassembler_elf64_x64.h"
#include "executable_detection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

typedef std::vector<uint8_t> Bytes;

void Put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

void Put64(Bytes& b, size_t at, uint64_t v)
{
    Put32(b, at, uint32_t(v));
    Put32(b, at + 4, uint32_t(v >> 32));
}

struct TestSection {
    uint32_t type;
    uint32_t offset;
    uint32_t size;
    uint32_t entsize;
};

// Offsets inside the small i386 image below.
constexpr uint32_t kTextOffset = 0x100;
constexpr uint32_t kDataOffset = 0x140;
constexpr uint32_t kRelOffset = 0x160;
constexpr uint32_t kSectionTable = 0x180;
constexpr uint32_t kImageSize = kSectionTable + 4 * 40;

// A small ELF32 i386 image whose file offsets equal its RVAs: one loadable
// segment, a code section, a data section with two pointers and a REL section
// with their two R_386_RELATIVE entries.
Bytes MakeElf32X86()
{
    Bytes b(kImageSize, 0);
    Put32(b, 0, 0x464C457F);
    b[4] = 1; // 32-bit
    b[5] = 1; // little-endian
    b[6] = 1;
    Put16(b, 16, 3);  // shared object
    Put16(b, 18, 3);  // i386
    Put32(b, 20, 1);  // version
    Put32(b, 28, 52); // e_phoff
    Put32(b, 32, kSectionTable);
    Put16(b, 40, 52);
    Put16(b, 42, 32);
    Put16(b, 44, 1); // e_phnum
    Put16(b, 46, 40);
    Put16(b, 48, 4); // e_shnum

    // PT_LOAD covering the whole file at RVA 0.
    Put32(b, 52, 1);
    Put32(b, 52 + 4, 0);
    Put32(b, 52 + 8, 0);
    Put32(b, 52 + 16, kImageSize);
    Put32(b, 52 + 20, kImageSize);

    // Code: call +0x10 (target 0x115), jp rel32 (not a branch form), call far away.
    const uint8_t code[] = {0xE8, 0x10, 0, 0, 0, 0x0F, 0x8A, 0x20, 0, 0, 0,
                            0xE8, 0x00, 0, 0, 0x40, 0x90, 0x90, 0xC3};
    std::memcpy(&b[kTextOffset], code, sizeof code);
    Put32(b, kDataOffset, 0x110);
    Put32(b, kDataOffset + 4, 0x104);
    Put32(b, kRelOffset, kDataOffset);
    Put32(b, kRelOffset + 4, 8);
    Put32(b, kRelOffset + 8, kDataOffset + 4);
    Put32(b, kRelOffset + 12, 8);

    const TestSection sections[] = {{0, 0, 0, 0},
                                    {1, kTextOffset, sizeof code, 0},
                                    {1, kDataOffset, 8, 0},
                                    {9, kRelOffset, 16, 8}};
    for (size_t i = 0; i < 4; ++i) {
        const size_t s = kSectionTable + i * 40;
        Put32(b, s + 4, sections[i].type);
        Put32(b, s + 12, sections[i].offset);
        Put32(b, s + 16, sections[i].offset);
        Put32(b, s + 20, sections[i].size);
        Put32(b, s + 36, sections[i].entsize);
    }
    return b;
}

size_t SectionHeader(size_t index)
{
    return kSectionTable + index * 40;
}

// A 64-byte ELF64 x86-64 header without tables.
Bytes MakeElf64Header()
{
    Bytes b(64, 0);
    Put32(b, 0, 0x464C457F);
    b[4] = 2;
    b[5] = 1;
    Put16(b, 16, 2);
    Put16(b, 18, 62);
    Put32(b, 20, 1);
    Put16(b, 58, 64);
    return b;
}

struct HeaderCase {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* reason; // null: accepted
};

std::string Check(Disassembler& disassembler)
{
    const bool accepted = disassembler.CheckHeader();
    EXPECT_EQ(accepted, disassembler.failure_reason() == nullptr);
    return accepted ? std::string("accepted") : std::string(disassembler.failure_reason());
}

} // namespace

TEST(BinpatchElfHeader, RejectionTable32)
{
    const HeaderCase cases[] = {
        {"valid", [](Bytes&) {}, nullptr},
        {"too small by one byte", [](Bytes& b) { b.resize(51); }, "Too small"},
        {"header only", [](Bytes& b) {
             b.resize(52);
             Put32(b, 28, 0);
             Put16(b, 44, 0);
             Put32(b, 32, 0);
             Put16(b, 48, 0);
         }, nullptr},
        {"magic", [](Bytes& b) { b[3] = 'G'; }, "No Magic Number"},
        {"relocatable object", [](Bytes& b) { Put16(b, 16, 1); }, "Not an executable file or shared library"},
        {"executable", [](Bytes& b) { Put16(b, 16, 2); }, nullptr},
        {"core file", [](Bytes& b) { Put16(b, 16, 4); }, "Not an executable file or shared library"},
        {"ARM machine", [](Bytes& b) { Put16(b, 18, 40); }, "Not a supported architecture"},
        {"version", [](Bytes& b) { Put32(b, 20, 2); }, "Unknown file version"},
        {"section header size", [](Bytes& b) { Put16(b, 46, 64); }, "Unexpected section header size"},
        {"section table offset", [](Bytes& b) { Put32(b, 32, kImageSize); },
         "Out of bounds section header table offset"},
        {"section table outside the image", [](Bytes& b) { Put16(b, 48, 5); },
         "Out of bounds section header table"},
        {"section table past the end by one byte", [](Bytes& b) { b.resize(kImageSize - 1); },
         "Out of bounds section header table"},
        {"program table offset", [](Bytes& b) { Put32(b, 28, 0xFFFFFFFF); },
         "Out of bounds program header table offset"},
        {"program table outside the image", [](Bytes& b) { Put16(b, 44, 0xFFFF); },
         "Out of bounds program header table"},
        {"section data outside the image", [](Bytes& b) { Put32(b, SectionHeader(2) + 20, kImageSize); },
         "Out of bounds section"},
        {"section size wrapping in 32 bits", [](Bytes& b) {
             Put32(b, SectionHeader(2) + 20, 0xFFFFFFFF - kDataOffset + 1);
         }, "Out of bounds section"},
        {"NOBITS section outside the image", [](Bytes& b) {
             Put32(b, SectionHeader(2) + 4, 8);
             Put32(b, SectionHeader(2) + 20, 0x7FFFFFFF);
         }, nullptr},
        {"segment outside the image", [](Bytes& b) { Put32(b, 52 + 16, kImageSize + 1); },
         "Out of bounds segment"},
    };
    for (const HeaderCase& c : cases) {
        Bytes image = MakeElf32X86();
        c.change(image);
        DisassemblerElf32X86 disassembler(image.data(), image.size());
        EXPECT_EQ(Check(disassembler), c.reason ? c.reason : "accepted") << c.name;
    }
}

TEST(BinpatchElfHeader, RejectionTable64)
{
    Bytes header = MakeElf64Header();
    {
        DisassemblerElf64X64 disassembler(header.data(), header.size());
        EXPECT_EQ(Check(disassembler), "accepted");
        EXPECT_EQ(disassembler.length(), 64u);
    }
    {
        DisassemblerElf64X64 disassembler(header.data(), 63);
        EXPECT_EQ(Check(disassembler), "Too small");
    }
    Bytes wide = header;
    Put64(wide, 40, 0x8000000000000000ull); // e_shoff far beyond any image
    DisassemblerElf64X64 far(wide.data(), wide.size());
    EXPECT_EQ(Check(far), "Out of bounds section header table offset");

    Bytes table = header;
    table.resize(64 + 64);
    Put64(table, 40, 64);
    Put16(table, 60, 1);
    Put32(table, 64 + 4, 1);
    Put64(table, 64 + 24, 8);
    Put64(table, 64 + 32, 0xFFFFFFFFFFFFFFFCull); // offset + size wraps in 64 bits
    DisassemblerElf64X64 wrapping(table.data(), table.size());
    EXPECT_EQ(Check(wrapping), "Out of bounds section");

    DisassemblerElf32X86 other_class(header.data(), header.size());
    EXPECT_EQ(Check(other_class), "Not a supported architecture");
}

TEST(BinpatchElfHeader, ClassesRefuseOtherMachines)
{
    Bytes image = MakeElf32X86();
    DisassemblerElf32ARM arm(image.data(), image.size());
    EXPECT_EQ(Check(arm), "Not a supported architecture");
    DisassemblerElf64X64 x64(image.data(), image.size());
    EXPECT_EQ(Check(x64), "Not a supported architecture");
    DisassemblerElf32X86 x86(image.data(), image.size());
    EXPECT_EQ(Check(x86), "accepted");
    EXPECT_EQ(x86.Kind(), EXE_ELF_32_X86);
    EXPECT_EQ(arm.Kind(), ELF_32_ARM);
    EXPECT_EQ(x64.Kind(), ELF_64_X64);
}

TEST(BinpatchElfDisassembler, RefusesWithoutAcceptedHeader)
{
    Bytes image = MakeElf32X86();
    DisassemblerElf32X86 disassembler(image.data(), image.size());
    EXPECT_STREQ(disassembler.failure_reason(), "uninitialized");
    DisassembledProgram program(EXE_ELF_32_X86);
    EXPECT_FALSE(disassembler.DisassembleInto(&program));
}

TEST(BinpatchElfDisassembler, BadRelocationEntrySizesFail)
{
    for (uint32_t entsize : {0u, 1u, 4u, 7u}) {
        Bytes image = MakeElf32X86();
        Put32(image, SectionHeader(3) + 36, entsize);
        DisassemblerElf32X86 disassembler(image.data(), image.size());
        ASSERT_TRUE(disassembler.CheckHeader()) << entsize;
        DisassembledProgram program(disassembler.Kind());
        EXPECT_FALSE(disassembler.DisassembleInto(&program)) << entsize;
        EXPECT_STREQ(disassembler.failure_reason(), "Bad relocation entry size") << entsize;

        DisassembledProgram* result = reinterpret_cast<DisassembledProgram*>(1);
        EXPECT_EQ(DisassembleExecutable(image.data(), image.size(), &result), PATCH_DISASSEMBLY_FAILED);
        EXPECT_EQ(result, nullptr);
    }
}

TEST(BinpatchElfDisassembler, AbsoluteReferenceAcrossSectionEndFails)
{
    Bytes image = MakeElf32X86();
    // The second pointer now sits two bytes before the end of the data section.
    Put32(image, kRelOffset + 8, kDataOffset + 6);
    DisassemblerElf32X86 disassembler(image.data(), image.size());
    ASSERT_TRUE(disassembler.CheckHeader());
    DisassembledProgram program(disassembler.Kind());
    EXPECT_FALSE(disassembler.DisassembleInto(&program));
    EXPECT_STREQ(disassembler.failure_reason(), "Absolute reference crosses the section end");
}

TEST(BinpatchDetection, KindsAndLengths)
{
    Bytes image = MakeElf32X86();
    image.resize(image.size() + 100, 0xAB); // unrelated bytes behind the image
    ExecutableKind kind = ELF_32_ARM;
    size_t length = 1;
    EXPECT_EQ(DetectExecutableKind(image.data(), image.size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, EXE_ELF_32_X86);
    EXPECT_EQ(length, size_t(kImageSize));

    Bytes header64 = MakeElf64Header();
    EXPECT_EQ(DetectExecutableKind(header64.data(), header64.size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, ELF_64_X64);
    EXPECT_EQ(length, 64u);

    EXPECT_EQ(DetectExecutableKind(image.data(), 0, &kind, &length), PATCH_UNKNOWN_EXECUTABLE);
    EXPECT_EQ(kind, UNKNOWN);
    EXPECT_EQ(length, 0u);
    DisassembledProgram* program = nullptr;
    EXPECT_EQ(DisassembleExecutable(image.data(), 0, &program), PATCH_UNKNOWN_EXECUTABLE);
    EXPECT_EQ(program, nullptr);
    EXPECT_EQ(FindDisassembler(nullptr, 0), nullptr);
    DeleteDisassembledProgram(nullptr);

    std::unique_ptr<Disassembler> found(FindDisassembler(header64.data(), header64.size()));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Kind(), ELF_64_X64);
    EXPECT_EQ(found->failure_reason(), nullptr);
}

TEST(BinpatchArmBranch, PackUnpackIdentity)
{
    struct ArmCase {
        uint32_t form;
        uint32_t instruction;
        uint32_t rva;
        uint16_t op;
        uint32_t target;
    };
    const ArmCase cases[] = {
        {0, 0xD0FE, 0x1000, 0x10D0, 0x0},         // beq .
        {0, 0xD105, 0x1000, 0x10D1, 0xE},         // bne forward
        {1, 0xE7FE, 0x1000, 0x201C, 0x0},         // b .
        {1, 0xE010, 0x1002, 0x201C, 0x24},        // b forward
        {2, 0xEB000010, 0x1000, 0x30EB, 0x48},    // bl forward
        {2, 0xEAFFFFFE, 0x1000, 0x30EA, 0x0},     // b .
        {2, 0x0A000000, 0x1000, 0x300A, 0x8},     // beq next-but-one
    };
    for (const ArmCase& c : cases) {
        uint16_t op = 0;
        uint32_t target = 0;
        ASSERT_TRUE(PackArmBranch(c.form, c.instruction, c.rva, &op, &target));
        EXPECT_EQ(op, c.op) << std::hex << c.instruction;
        EXPECT_EQ(target, c.target) << std::hex << c.instruction;
        uint32_t back = 0;
        ASSERT_TRUE(UnpackArmBranch(c.form, op, target, &back));
        EXPECT_EQ(back, c.instruction) << std::hex << c.instruction;
    }

    // The 32-bit Thumb forms over a spread of offsets, signs and halves.
    const uint32_t thumb32[] = {
        0xF000F800, // bl +4
        0xF7FFFFFE, // bl .
        0xF000E800, // blx
        0xF7FFEFFE, // blx backwards
        0xF000B800, // b.w
        0xF3FFBFFF, // b.w far forward
        0xF4008000, // beq.w
        0xF47FAFFE, // bne.w .
        0xF0008001, // beq.w +2
    };
    for (uint32_t instruction : thumb32) {
        const uint32_t form = (instruction & 0x5000) ? 3 : 4;
        for (uint32_t rva : {0x8000u, 0x8002u}) {
            uint16_t op = 0;
            uint32_t target = 0;
            ASSERT_TRUE(PackArmBranch(form, instruction, rva, &op, &target));
            EXPECT_EQ(op & 0xF000, form == 3 ? 0x4000 : 0x5000);
            uint32_t back = 0;
            ASSERT_TRUE(UnpackArmBranch(form, op, target, &back));
            EXPECT_EQ(back, instruction) << std::hex << instruction << " at " << rva;
        }
    }

    uint16_t op = 0;
    uint32_t target = 0;
    uint32_t instruction = 0;
    EXPECT_FALSE(PackArmBranch(5, 0, 0, &op, &target));
    EXPECT_FALSE(UnpackArmBranch(5, 0, 0, &instruction));
    EXPECT_EQ(ArmOpSize(0), 2);
    EXPECT_EQ(ArmOpSize(1), 2);
    EXPECT_EQ(ArmOpSize(2), 4);
    EXPECT_EQ(ArmOpSize(4), 4);
    EXPECT_EQ(ArmOpSize(5), 0xFFFF);
}
