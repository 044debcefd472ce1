#include "disassembled_program.h"
#include "disassembler_elf32_arm.h"
#include "disassembler_elf32_x86.h"
#include "disassembler_elf64_x64.h"
#include "encoded_program.h"
#include "executable_detection.h"
#include "support/disassemblertesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

struct TestSection {
    uint32_t type;
    uint32_t offset;
    Bytes data;
    uint32_t entsize;
};

Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes b(words.size() * 4);
    size_t at = 0;
    for (uint32_t w : words) {
        Put32(b, at, w);
        at += 4;
    }
    return b;
}

// An ELF32 shared object whose file offsets equal its RVAs: one loadable
// segment over the whole file, a null section and then the given sections at
// their offsets, the section table at table_offset.
Bytes BuildElf32(uint16_t machine, const std::vector<TestSection>& sections, uint32_t table_offset)
{
    const uint32_t size = table_offset + uint32_t(sections.size() + 1) * 40;
    Bytes b(size, 0);
    Put32(b, 0, 0x464C457F);
    b[4] = 1; // 32-bit
    b[5] = 1; // little-endian
    b[6] = 1;
    Put16(b, 16, 3); // shared object
    Put16(b, 18, machine);
    Put32(b, 20, 1);  // version
    Put32(b, 28, 52); // e_phoff
    Put32(b, 32, table_offset);
    Put16(b, 40, 52);
    Put16(b, 42, 32);
    Put16(b, 44, 1);
    Put16(b, 46, 40);
    Put16(b, 48, uint16_t(sections.size() + 1));

    Put32(b, 52, 1); // PT_LOAD
    Put32(b, 52 + 16, size);
    Put32(b, 52 + 20, size);

    for (size_t i = 0; i < sections.size(); ++i) {
        const TestSection& section = sections[i];
        std::copy(section.data.begin(), section.data.end(), b.begin() + section.offset);
        const size_t h = table_offset + (i + 1) * 40;
        Put32(b, h + 4, section.type);
        Put32(b, h + 12, section.offset);
        Put32(b, h + 16, section.offset);
        Put32(b, h + 20, uint32_t(section.data.size()));
        Put32(b, h + 36, section.entsize);
    }
    return b;
}

// Offsets inside the small i386 image below.
constexpr uint32_t kTextOffset = 0x100;
constexpr uint32_t kDataOffset = 0x140;
constexpr uint32_t kRelOffset = 0x160;
constexpr uint32_t kSectionTable = 0x180;
constexpr uint32_t kImageSize = kSectionTable + 4 * 40;

// A small i386 image: a code section with a call inside the image, a jp
// (not a branch form) and a call far outside; a data section with two
// pointers; a REL section with their two R_386_RELATIVE entries and one
// R_386_32 entry.
Bytes MakeElf32X86()
{
    const Bytes code = {0xE8, 0x10, 0, 0, 0, 0x0F, 0x8A, 0x20, 0, 0, 0,
                        0xE8, 0x00, 0, 0, 0x40, 0x90, 0x90, 0xC3};
    return BuildElf32(3,
                      {{1, kTextOffset, code, 0},
                       {1, kDataOffset, Words({0x110, 0x104}), 0},
                       {9, kRelOffset, Words({kDataOffset, 8, kDataOffset + 4, 8, kDataOffset, 0x101}), 8}},
                      kSectionTable);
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

// An ELF64 x86-64 shared object with one code section at file offset and
// RVA 0x100 and one loadable segment over the whole file.
Bytes BuildElf64X64(const Bytes& code)
{
    const uint64_t table = 0x100 + ((code.size() + 15) & ~size_t(15));
    const uint64_t size = table + 2 * 64;
    Bytes b = MakeElf64Header();
    b.resize(size, 0);
    Put16(b, 16, 3);
    Put64(b, 32, 64); // e_phoff
    Put64(b, 40, table);
    Put16(b, 54, 56);
    Put16(b, 56, 1);
    Put16(b, 60, 2);
    Put32(b, 64, 1); // PT_LOAD at 0
    Put64(b, 64 + 32, size);
    Put64(b, 64 + 40, size);
    std::copy(code.begin(), code.end(), b.begin() + 0x100);
    const size_t h = table + 64;
    Put32(b, h + 4, 1);
    Put64(b, h + 16, 0x100);
    Put64(b, h + 24, 0x100);
    Put64(b, h + 32, code.size());
    return b;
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

TEST(BinpatchElfDisassembler, ArmBranchHelpersOfTheClass)
{
    uint16_t op = 0;
    uint32_t target = 0;
    ASSERT_TRUE(DisassemblerElf32ARM::PackArmBranch(2, 0xEB000010, 0x1000, &op, &target));
    EXPECT_EQ(op, 0x30EB);
    EXPECT_EQ(target, 0x48u);
    uint32_t instruction = 0;
    ASSERT_TRUE(DisassemblerElf32ARM::UnpackArmBranch(2, op, target, &instruction));
    EXPECT_EQ(instruction, 0xEB000010u);
    EXPECT_FALSE(DisassemblerElf32ARM::PackArmBranch(5, 0, 0, &op, &target));
    EXPECT_EQ(DisassemblerElf32ARM::ArmOpSize(3), 4);
}

TEST(BinpatchElfDisassembler, I386Program)
{
    const Bytes image = MakeElf32X86();
    // The call inside the image is a rel32 reference, the jp and the far call
    // stay bytes; both pointers are abs32 references; the two relative
    // relocations become one table op, the R_386_32 entry stays bytes.
    ExpectProgram<DisassemblerElf32X86>(
        image, "bytes:256 origin:0x100 bytes:1 rel32:0x115#0 bytes:14 bytes:45 origin:0x140 "
               "abs32:0x110#1 abs32:0x104#0 bytes:24 elf-relocs bytes:8 bytes:168");
}

TEST(BinpatchElfDisassembler, X64Operands)
{
    const Bytes code = {
        0xE8, 0x00, 0x00, 0x00, 0x00,             // 0x100 call 0x105
        0xFF, 0x15, 0x10, 0x00, 0x00, 0x00,       // 0x105 call [rip+0x10] -> 0x11B
        0x48, 0x8B, 0x05, 0xF0, 0xFF, 0xFF, 0xFF, // 0x10B mov rax,[rip-0x10] -> 0x102
        0x49, 0x8D, 0x0D, 0x00, 0x00, 0x00, 0x00, // 0x112 lea rcx,[rip] -> 0x119
        0x48, 0x8B, 0x45, 0x08,                   // 0x119 mov rax,[rbp+8]: no operand
        0x0F, 0x8B, 0x00, 0x00, 0x00, 0x00,       // 0x11D jnp: not taken
        0x0F, 0x84, 0xFA, 0xFF, 0xFF, 0xFF,       // 0x123 je 0x123
        0xE9, 0x00, 0x00, 0x00, 0x10,             // 0x129 jmp far outside: not taken
    };
    ExpectProgram<DisassemblerElf64X64>(
        BuildElf64X64(code), "bytes:256 origin:0x100 bytes:1 rel32:0x105#1 bytes:2 rel32:0x11b#3 "
                             "bytes:3 rel32:0x102#0 bytes:3 rel32:0x119#2 bytes:12 rel32:0x123#4 "
                             "bytes:5 bytes:130");
}

TEST(BinpatchElfDisassembler, ArmRelocationsEndingBeforeTheReferences)
{
    // Two REL sections: the first holds an R_ARM_JUMP_SLOT entry and the
    // relative relocation of the first pointer, the second that of the
    // second pointer. Comparing the first section with both references runs
    // into its end; its entries stay bytes.
    const Bytes image =
        BuildElf32(40,
                   {{1, 0x100, Bytes(8, 0), 0},
                    {1, 0x140, Words({0x100, 0x104}), 0},
                    {9, 0x160, Words({0x148, 22, 0x140, 23}), 8},
                    {9, 0x170, Words({0x144, 23}), 8}},
                   0x180);
    ExpectProgram<DisassemblerElf32ARM>(
        image, "bytes:256 origin:0x100 bytes:8 bytes:56 origin:0x140 abs32:0x100#0 abs32:0x104#1 "
               "bytes:24 bytes:8 bytes:8 bytes:8 bytes:208");
}

TEST(BinpatchElfDisassembler, X64OperandsAtEveryPlaceOfTheSection)
{
    // Each operand form at every place of code sections of many lengths,
    // the rest no-ops: the scan, which takes sixteen places at a time and
    // the last ones one by one, takes the operand exactly where it lies
    // wholly inside the section.
    struct Form {
        Bytes bytes; // the instruction, its operand 0 (the target is the next instruction)
        size_t operand;
    };
    const std::vector<Form> forms = {
        {{0xE8, 0, 0, 0, 0}, 1},
        {{0x0F, 0x84, 0, 0, 0, 0}, 2},
        {{0xFF, 0x25, 0, 0, 0, 0}, 2},
        {{0x48, 0x8D, 0x05, 0, 0, 0, 0}, 3},
    };
    for (const Form& form : forms) {
        for (size_t length = 1; length <= 40; ++length) {
            for (size_t at = 0; at < length; ++at) {
                Bytes code(length, 0x90);
                const size_t fits = std::min(form.bytes.size(), length - at);
                std::copy(form.bytes.begin(), form.bytes.begin() + fits, code.begin() + at);
                const Bytes image = BuildElf64X64(code);
                DisassemblerElf64X64 disassembler(image.data(), image.size());
                ASSERT_TRUE(disassembler.CheckHeader());
                DisassembledProgram program(disassembler.Kind());
                ASSERT_TRUE(disassembler.DisassembleInto(&program));
                std::string expected;
                if (fits == form.bytes.size()) {
                    const uint32_t operand = uint32_t(0x100 + at + form.operand);
                    char text[32];
                    std::snprintf(text, sizeof text, " rel32:0x%x#0 ", unsigned(operand + 4));
                    expected = text;
                }
                const std::string text = DescribeProgram(program);
                if (expected.empty())
                    EXPECT_EQ(text.find("rel32"), std::string::npos) << text;
                else
                    EXPECT_NE(text.find(expected), std::string::npos) << text;
                if (HasFailure())
                    return;
            }
        }
    }
}

namespace {

// The streams that an image's encoded program is written as, through the
// list of instructions or encoded while it is disassembled.
std::vector<Bytes> EncodedStreams(const Bytes& image, bool direct)
{
    DisassembledProgram* program = nullptr;
    const PatchStatus status = direct ? DisassembleForEncoding(image.data(), image.size(), &program)
                                      : DisassembleExecutable(image.data(), image.size(), &program);
    EXPECT_EQ(status, PATCH_OK);
    EncodedProgram* encoded = nullptr;
    EXPECT_EQ(TrimProgramLabels(program), PATCH_OK);
    EXPECT_EQ(EncodeDisassembledProgram(program, &encoded), PATCH_OK);
    DeleteDisassembledProgram(program);
    ByteSinkSet set;
    EXPECT_EQ(direct ? WriteAndReleaseEncodedProgram(encoded, &set) : WriteEncodedProgram(encoded, &set),
              PATCH_OK);
    DeleteEncodedProgram(encoded);
    std::vector<Bytes> streams;
    for (int i = 0; i < 10; ++i)
        streams.emplace_back(set.stream(i)->begin(), set.stream(i)->end());
    return streams;
}

} // namespace

TEST(BinpatchElfDisassembler, EncodingWhileDisassemblingWritesTheSameStreams)
{
    // Labels referred to out of address order and more than once, absolute
    // and relative ones, so that numbering them at once must give the
    // numbers that labels added one by one get.
    const Bytes code = {
        0xE8, 0x20, 0x00, 0x00, 0x00,             // call 0x125
        0x48, 0x8B, 0x05, 0xF0, 0xFF, 0xFF, 0xFF, // mov rax,[rip-0x10] -> 0xFC
        0xE8, 0x14, 0x00, 0x00, 0x00,             // call 0x125 again
        0x0F, 0x84, 0xE6, 0xFF, 0xFF, 0xFF,       // je 0xFC
        0xE9, 0xD8, 0xFF, 0xFF, 0xFF,             // jmp 0xF4
    };
    for (const Bytes& image : {MakeElf32X86(), BuildElf64X64(code)}) {
        const std::vector<Bytes> listed = EncodedStreams(image, false);
        EXPECT_EQ(EncodedStreams(image, true), listed);
        EXPECT_GT(listed[4].size(), 1u) << "no rel32 reference";
    }
}
