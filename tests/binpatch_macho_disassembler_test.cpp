#include "disassembled_program.h"
#include "disassembler_macho.h"
#include "ensemble_patch.h"
#include "ensemble_patch_maker.h"
#include "executable_detection.h"
#include "support/disassemblertesting.h"
#include "support/logcapture.h"
#include "support/machobuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace binpatch;

namespace {

// Load commands of the test image, in order.
enum TestCommand { kPageZero, kText, kData, kLinkedit, kUuid };

Bytes TestImage(bool x64)
{
    return MachOBuilder::TestImage(x64).Build();
}

std::string MachOFixture(const char* name)
{
    return std::string(QM7_MACHO_FIXTURE_DIR) + "/" + name;
}

} // namespace

TEST(BinpatchMachOHeader, RejectionTable32)
{
    const MachOBuilder layout = MachOBuilder::TestImage(false);
    const size_t text = layout.CommandOffset(kText);
    const size_t code = layout.SectionHeaderOffset(kText, 0);
    const size_t uuid = layout.CommandOffset(kUuid);
    const HeaderCase cases[] = {
        {"valid", [](Bytes&) {}, nullptr},
        {"31 bytes", [](Bytes& b) { b.resize(31); }, "Too small"},
        {"unknown magic", [](Bytes& b) { Put32(b, 0, 0xCEFAEDFE); }, "Unknown magic type"},
        {"x86-64 cpu in a 32-bit image", [](Bytes& b) { Put32(b, 4, 0x01000007); }, "unsupported cpu type"},
        {"ARM cpu", [](Bytes& b) { Put32(b, 4, 12); }, "unsupported cpu type"},
        {"object file", [](Bytes& b) { Put32(b, 12, 1); }, "Unsupported filetype in header"},
        {"dynamic linker", [](Bytes& b) { Put32(b, 12, 7); }, "Unsupported filetype in header"},
        {"preloaded image", [](Bytes& b) { Put32(b, 12, 5); }, nullptr},
        {"dylib", [](Bytes& b) { Put32(b, 12, 6); }, nullptr},
        {"bundle", [](Bytes& b) { Put32(b, 12, 8); }, nullptr},
        // Load commands are bounded by the image, not by sizeofcmds; one of
        // size 0 ends the walk (every command left would be it again).
        {"cmdsize 0", [&](Bytes& b) { Put32(b, uuid + 4, 0); }, nullptr},
        {"cmdsize 0 before the segments", [&](Bytes& b) {
             Put32(b, layout.CommandOffset(kPageZero) + 4, 0);
             Put32(b, layout.CommandOffset(kPageZero), 0x1B);
         }, "Resource-only executables are not yet supported"},
        {"cmdsize 0 of a segment", [&](Bytes& b) { Put32(b, text + 4, 0); }, "bad LC_SEGMENT"},
        {"cmdsize 4", [&](Bytes& b) { Put32(b, uuid + 4, 4); }, nullptr},
        {"cmdsize past sizeofcmds", [&](Bytes& b) { Put32(b, uuid + 4, 32); }, nullptr},
        {"sizeofcmds 0", [](Bytes& b) { Put32(b, 20, 0); }, nullptr},
        {"cmdsize past the image", [&](Bytes& b) {
             Put32(b, 20, 0xFFFFFF00);
             Put32(b, uuid + 4, 0x10000);
         }, "file to small in load commands"},
        {"cmdsize wrapping in 32 bits", [&](Bytes& b) {
             Put32(b, 20, 0xFFFFFF00);
             Put32(b, uuid + 4, 0xFFFFFFF8);
         }, "file to small in load commands"},
        // The sixth command is read from the zeros behind the fifth: size 0.
        {"more commands than present", [&](Bytes& b) { Put32(b, 16, 6); }, nullptr},
        {"a command past the image", [&](Bytes& b) {
             Put32(b, 16, 6);
             Put32(b, uuid + 24 + 4, 0x200);
         }, "file to small in load commands"},
        {"a command head beyond the image", [&](Bytes& b) {
             Put32(b, 16, 6);
             Put32(b, 20, 0xFFFFFF00);
             b.resize(uuid + 24 + 4);
             Put32(b, text + 36, 0); // the file bytes of the segments end before
             Put32(b, layout.CommandOffset(kData) + 32, 0);
             Put32(b, layout.CommandOffset(kData) + 36, 0);
             Put32(b, layout.CommandOffset(kLinkedit) + 32, 0);
             Put32(b, layout.CommandOffset(kLinkedit) + 36, 0);
             Put32(b, code + 56, 0); // and no code section
         }, "file to small in load commands"},
        {"sizeofcmds short of the commands", [](Bytes& b) { Put32(b, 20, 100); }, nullptr},
        {"LC_SEGMENT of 55 bytes", [&](Bytes& b) { Put32(b, text + 4, 55); }, "bad LC_SEGMENT"},
        {"LC_SEGMENT_64 in a 32-bit image", [&](Bytes& b) { Put32(b, text, 0x19); },
         "LC_SEGMENT_64 not supported"},
        {"segment past the image", [&](Bytes& b) { Put32(b, text + 36, 0x341); }, "segment too large"},
        {"segment end wrapping in 32 bits", [&](Bytes& b) {
             Put32(b, text + 32, 0x100);
             Put32(b, text + 36, 0xFFFFFF00);
         }, "segment too large"},
        {"more sections than the command holds", [&](Bytes& b) { Put32(b, text + 48, 3); },
         "sections too small"},
        {"section count times size wrapping in 32 bits", [&](Bytes& b) { Put32(b, text + 48, 0x3C3C3C3D); },
         "sections too small"},
        {"code section before its segment", [&](Bytes& b) { Put32(b, code + 32, 0xFFF); },
         "section larger than segment"},
        {"code section larger than its segment", [&](Bytes& b) { Put32(b, code + 36, 0xFFF); },
         "section larger than segment"},
        {"code section end wrapping in 32 bits", [&](Bytes& b) { Put32(b, code + 36, 0xFFFFFFF0); },
         "section larger than segment"},
        // A code section's file bytes are looked at only by disassembly.
        {"code section bytes outside its segment's file bytes",
         [&](Bytes& b) { Put32(b, code + 40, 0x2F0); }, nullptr},
        {"code section bytes wrapping in 32 bits", [&](Bytes& b) {
             Put32(b, code + 40, 0xFFFFFFF0);
             Put32(b, code + 36, 0x20);
         }, nullptr},
        {"no code section", [&](Bytes& b) { Put32(b, code + 56, 0); },
         "Resource-only executables are not yet supported"},
        {"code section of another type", [&](Bytes& b) { Put32(b, code + 56, 0x80000001); },
         "Resource-only executables are not yet supported"},
        {"empty code section", [&](Bytes& b) { Put32(b, code + 36, 0); }, nullptr},
    };
    ExpectHeaderCases<DisassemblerMacho>(TestImage(false), cases, sizeof cases / sizeof cases[0]);
}

TEST(BinpatchMachOHeader, RejectionTable64)
{
    const MachOBuilder layout = MachOBuilder::TestImage(true);
    const size_t text = layout.CommandOffset(kText);
    const size_t code = layout.SectionHeaderOffset(kText, 0);
    // __TEXT at address 0, __DATA at the given one.
    auto data_from_zero = [&](Bytes& b, uint64_t vmaddr, uint64_t vmsize) {
        Put64(b, text + 24, 0);
        Put64(b, code + 32, 0x280);
        Put64(b, layout.CommandOffset(kData) + 24, vmaddr);
        Put64(b, layout.CommandOffset(kData) + 32, vmsize);
    };
    const HeaderCase cases[] = {
        {"valid", [](Bytes&) {}, nullptr},
        {"32 bytes without commands", [](Bytes& b) {
             b.resize(32);
             Put32(b, 16, 0);
         }, "Resource-only executables are not yet supported"},
        {"32 bytes, the first command's head beyond them", [](Bytes& b) { b.resize(32); },
         "file to small in load commands"},
        {"31 bytes", [](Bytes& b) { b.resize(31); }, "Too small"},
        {"i386 cpu in a 64-bit image", [](Bytes& b) { Put32(b, 4, 7); }, "unsupported cpu type"},
        {"LC_SEGMENT in a 64-bit image", [&](Bytes& b) { Put32(b, text, 1); }, "LC_SEGMENT not supported"},
        {"LC_SEGMENT_64 of 71 bytes", [&](Bytes& b) { Put32(b, text + 4, 71); }, "bad LC_SEGMENT_64"},
        {"vmsize above 32 bits", [&](Bytes& b) { Put64(b, text + 32, 0x100000000ull); }, "overflow"},
        {"fileoff above 32 bits", [&](Bytes& b) { Put64(b, text + 40, 0x100000000ull); }, "overflow"},
        {"filesize above 32 bits", [&](Bytes& b) { Put64(b, text + 48, 0x100000000ull); }, "overflow"},
        {"segment end past the image", [&](Bytes& b) {
             Put64(b, text + 40, 0xFFFFFF00);
             Put64(b, text + 48, 0xFFFFFF00);
         }, "segment too large"},
        {"code section size above 32 bits", [&](Bytes& b) { Put64(b, code + 40, 0x100000000ull); },
         "overflow"},
        {"code section address far beyond its segment", [&](Bytes& b) {
             Put64(b, code + 32, 0xFFFFFFFFFFFFFF00ull);
         }, "section larger than segment"},
        {"code section end wrapping in 64 bits", [&](Bytes& b) {
             Put64(b, text + 24, 0);
             Put64(b, code + 32, 0xFFFFFFFFFFFFFF00ull);
             Put64(b, code + 40, 0x200);
         }, "section larger than segment"},
        {"segment end wrapping in 64 bits", [&](Bytes& b) { data_from_zero(b, 0xFFFFFFFFFFFFF000ull, 0x2000); },
         "overflow"},
        {"segment ending at 4 GiB", [&](Bytes& b) { data_from_zero(b, 0xFFFFF000ull, 0xFFF); }, nullptr},
        {"segments more than 4 GiB apart", [&](Bytes& b) {
             Put64(b, layout.CommandOffset(kData) + 24, 0x300000000ull);
         }, "overflow"},
        {"section-less segment with any fields", [&](Bytes& b) {
             const size_t linkedit = layout.CommandOffset(kLinkedit);
             Put64(b, linkedit + 24, 0xFFFFFFFFFFFFFFFFull);
             Put64(b, linkedit + 40, 0xFFFFFFFFFFFFFFFFull);
         }, nullptr},
    };
    ExpectHeaderCases<DisassemblerMacho>(TestImage(true), cases, sizeof cases / sizeof cases[0]);
}

TEST(BinpatchMachOHeader, SegmentsAndLengths)
{
    // 32-bit: the zero page is recorded and its vmaddr 0 is the base; the
    // section-less __LINKEDIT counts for the length.
    const Bytes narrow = TestImage(false);
    DisassemblerMacho x86(narrow.data(), narrow.size());
    EXPECT_EQ(x86.Kind(), UNKNOWN);
    ASSERT_EQ(Check(x86), "accepted");
    EXPECT_EQ(x86.Kind(), MACHO_X86);
    ASSERT_EQ(x86.segments().size(), 4u);
    EXPECT_EQ(x86.segments()[0].vmaddr, 0u);
    EXPECT_EQ(x86.segments()[1].vmaddr, 0x1000u);
    ASSERT_EQ(x86.code_sections().size(), 1u);
    EXPECT_EQ(x86.code_sections()[0].addr, 0x1280u);
    EXPECT_EQ(x86.length(), 0x340u);

    // 64-bit: segments without sections are not recorded, so __TEXT is the
    // base and the image ends with __DATA.
    const Bytes wide = TestImage(true);
    DisassemblerMacho x64(wide.data(), wide.size());
    ASSERT_EQ(Check(x64), "accepted");
    EXPECT_EQ(x64.Kind(), MACHO_X64);
    ASSERT_EQ(x64.segments().size(), 2u);
    EXPECT_EQ(x64.segments()[0].vmaddr, 0u);
    EXPECT_EQ(x64.segments()[1].vmaddr, 0x1000u);
    EXPECT_EQ(x64.code_sections()[0].addr, 0x280u);
    EXPECT_EQ(x64.length(), 0x320u);

    LogCapture log;
    EXPECT_EQ(x64.RVAToFileOffset(0x1004), 0x304u);
    EXPECT_EQ(x64.RVAToFileOffset(0x1020), DisassemblerMacho::kUnmapped); // no file byte
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(x64.RVAToFileOffset(0x5000), DisassemblerMacho::kUnmapped);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "RVAToFileOffset reached invalid point");
    EXPECT_EQ(log.levels[0], LogLevel_WARNING);
}

TEST(BinpatchMachODisassembler, TestImagePrograms)
{
    // i386: the two calls and the je become references; the far jump, the
    // jp, and the 64-bit-only FF 15 and lea forms stay bytes. The whole
    // image, __LINKEDIT included, is emitted.
    ExpectProgram<DisassemblerMacho>(
        TestImage(false), "byte*640 origin:0x1280 byte rel32:0x1290#1 byte*7 rel32:0x1280#0 byte*13 "
                          "rel32:0x1280#0 byte*159");
    // x86-64: FF 15 and lea reach __DATA; the image ends with __DATA.
    const Bytes wide = TestImage(true);
    const Bytes image(wide.begin(), wide.begin() + 0x320);
    ExpectProgram<DisassemblerMacho>(
        image, "byte*640 origin:0x280 byte rel32:0x290#1 byte*7 rel32:0x280#0 byte*2 rel32:0x1000#2 "
               "byte*7 rel32:0x280#0 byte*4 rel32:0x1000#2 byte*119");
}

TEST(BinpatchMachODisassembler, EmptyAndEndingCodeSections)
{
    // A code section without bytes is emitted once, as an origin, and does
    // not hold the walk, also when another section starts at its offset.
    MachOBuilder builder(false);
    // The last one, at the end of the image, lies in no segment's file bytes
    // and has the origin 0.
    builder.AddSegment({"__TEXT", 0x1000, 0x1000, 0, 0x200,
                        {{"__empty", 0x1180, 0x180, {}, MachOBuilder::kCodeFlags},
                         {"__text", 0x1180, 0x180, {0xE8, 0x00, 0x00, 0x00, 0x00, 0xC3},
                          MachOBuilder::kCodeFlags},
                         {"__tail", 0x1200, 0x200, {}, MachOBuilder::kCodeFlags}}});
    const Bytes image = builder.Build();
    ASSERT_EQ(image.size(), 0x200u);
    ExpectProgram<DisassemblerMacho>(image, "byte*384 origin:0x180 origin:0x180 byte rel32:0x185#0 "
                                            "byte*123 origin:0x0");
}

TEST(BinpatchMachODisassembler, OperandNearTheEndOfASectionStaysBytes)
{
    // The call at RVA 0x180 (in __text) has its operand at 0x181. A second
    // code section, in a segment that maps the same addresses from the last
    // bytes of the file, holds 0x181 in its last byte: those bytes cannot
    // hold an operand and stay bytes; nothing is read past the image.
    MachOBuilder builder(false);
    builder.AddSegment({"__TEXT", 0x1000, 0x1000, 0, 0x200,
                        {{"__text", 0x1180, 0x180, {0xE8, 0x00, 0x00, 0x00, 0x00, 0xC3},
                          MachOBuilder::kCodeFlags}}});
    builder.AddSegment({"__MORE", 0x1080, 0x200, 0x200, 0x102,
                        {{"__more", 0x117E, 0x2FE, {0x90, 0x90, 0x90, 0x90}, MachOBuilder::kCodeFlags}}});
    const Bytes image = builder.Build();
    ASSERT_EQ(image.size(), 0x302u);
    DisassemblerMacho disassembler(image.data(), image.size());
    ASSERT_EQ(Check(disassembler), "accepted");
    DisassembledProgram program(disassembler.Kind());
    ASSERT_TRUE(disassembler.DisassembleInto(&program));
    EXPECT_EQ(disassembler.rel32_locations(), std::vector<uint32_t>({0x181}));
    EXPECT_EQ(DescribeProgram(program),
              "byte*384 origin:0x180 byte rel32:0x185#0 byte*377 origin:0x17e byte*4");
}

TEST(BinpatchMachODisassembler, FixtureLengthsAndKinds)
{
    for (const char* name : {"macho64_exe", "macho64_dylib"}) {
        SCOPED_TRACE(name);
        Bytes image = ReadTestFile(MachOFixture(name));
        ASSERT_FALSE(image.empty());
        const size_t file_size = image.size();
        image.resize(file_size + 64, 0xAB);
        ExecutableKind kind = UNKNOWN;
        size_t length = 0;
        ASSERT_EQ(DetectExecutableKind(image.data(), image.size(), &kind, &length), PATCH_OK);
        EXPECT_EQ(kind, MACHO_X64);
        // The trailing __LINKEDIT has no sections and does not count.
        EXPECT_LT(length, file_size);
        EXPECT_EQ(length % 4096, 0u);
    }
    const Bytes narrow = TestImage(false);
    ExecutableKind kind = UNKNOWN;
    size_t length = 0;
    ASSERT_EQ(DetectExecutableKind(narrow.data(), narrow.size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, MACHO_X86);
    EXPECT_EQ(length, narrow.size());
}

TEST(BinpatchMachODisassembler, HostileFixtureCommands)
{
    // Damaged load commands of a linked image: a command that runs out of
    // the image ends the header check with a clean refusal, and detection
    // reports an unknown executable. A command of size 0 or 7 sends the walk
    // into bytes that are no command; whatever it finds there, the outcome
    // is a refusal or a program that assembles back to the image.
    const Bytes fixture = ReadTestFile(MachOFixture("macho64_exe"));
    ASSERT_GT(fixture.size(), 0x100u);
    const uint32_t ncmds = uint32_t(fixture[16]) | uint32_t(fixture[17]) << 8;
    size_t at = 32;
    for (uint32_t i = 0; i < ncmds; ++i) {
        const uint32_t cmdsize = uint32_t(fixture[at + 4]) | uint32_t(fixture[at + 5]) << 8 |
                                 uint32_t(fixture[at + 6]) << 16 | uint32_t(fixture[at + 7]) << 24;
        for (uint32_t bad : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
            Bytes image = fixture;
            Put32(image, at + 4, bad);
            DisassemblerMacho disassembler(image.data(), image.size());
            EXPECT_EQ(Check(disassembler), "file to small in load commands") << i << ": " << bad;
            DisassembledProgram* program = nullptr;
            EXPECT_EQ(DisassembleExecutable(image.data(), image.size(), &program),
                      PATCH_UNKNOWN_EXECUTABLE);
            EXPECT_EQ(program, nullptr);
        }
        for (uint32_t odd : {0u, 7u}) {
            Bytes image = fixture;
            Put32(image, at + 4, odd);
            DisassemblerMacho disassembler(image.data(), image.size());
            if (!disassembler.CheckHeader())
                continue;
            ExecutableRoundTrip r;
            RunExecutableRoundTrip(image, &r);
            ASSERT_LE(r.assembled.size(), image.size()) << i << ": " << odd;
            EXPECT_TRUE(std::equal(r.assembled.begin(), r.assembled.end(), image.begin())) << i << ": " << odd;
        }
        at += cmdsize;
    }
}

TEST(BinpatchMachODisassembler, RefusesWithoutAcceptedHeader)
{
    const Bytes image = TestImage(false);
    DisassemblerMacho unchecked(image.data(), image.size());
    EXPECT_STREQ(unchecked.failure_reason(), "uninitialized");
    DisassembledProgram program(MACHO_X86);
    EXPECT_FALSE(unchecked.DisassembleInto(&program));
    EXPECT_EQ(program.instruction_count(), 0u);
}

TEST(BinpatchMachODisassembler, EnsemblePatchesOverMachOImages)
{
    // An executable to the dylib of the same program, and the i386 image to
    // one whose calls all go elsewhere: each patch has one element and
    // rebuilds the new image exactly.
    Bytes moved = TestImage(false);
    moved[0x281] += 1;
    moved[0x29D] += 1;
    const std::vector<std::pair<Bytes, Bytes>> pairs = {
        {ReadTestFile(MachOFixture("macho64_exe")), ReadTestFile(MachOFixture("macho64_dylib"))},
        {TestImage(false), moved},
    };
    for (const auto& pair : pairs) {
        const Bytes& old = pair.first;
        const Bytes& target = pair.second;
        ASSERT_FALSE(old.empty());
        ASSERT_FALSE(target.empty());
        EnsemblePatchOptions options;
        options.preferSmaller = false;
        EnsemblePatchReport report;
        ByteSink patch;
        ASSERT_EQ(CreateEnsemblePatch(old.data(), old.size(), target.data(), target.size(), &patch,
                                      options, &report),
                  PATCH_OK);
        EXPECT_EQ(report.usedElements, 1u);
        ByteSource old_source(old.data(), old.size());
        ByteSource patch_source(patch.data(), patch.size());
        ByteSink result;
        ASSERT_EQ(ApplyEnsemblePatchStreams(&old_source, &patch_source, &result, target.size()), PATCH_OK);
        EXPECT_TRUE(Contents(result) == target);
    }
}

namespace {

// Code with a call every 8 bytes, each to the code's first byte at rva.
Bytes CallsTo(uint32_t rva, size_t size)
{
    Bytes code(size, 0x90);
    for (size_t at = 0; at + 5 <= size; at += 8) {
        code[at] = 0xE8;
        Put32(code, at + 1, uint32_t(rva - (rva + at + 5)));
    }
    return code;
}

struct Disassembled {
    std::vector<uint32_t> rel32;
    uint64_t instructions = 0;
};

Disassembled DisassembleMachO(const Bytes& image)
{
    Disassembled result;
    DisassemblerMacho disassembler(image.data(), image.size());
    EXPECT_EQ(Check(disassembler), "accepted");
    DisassembledProgram program(disassembler.Kind());
    EXPECT_TRUE(disassembler.DisassembleInto(&program));
    result.rel32 = disassembler.rel32_locations();
    result.instructions = program.instruction_count();
    return result;
}

} // namespace

TEST(BinpatchMachODisassembler, OverlappingCodeSectionsAreScannedOnce)
{
    // Hundreds of code sections over the same 16 KiB of calls: the same
    // bytes, or each starting a byte later in a segment of its own. Each
    // byte is scanned once, so the references are those of one section and
    // the program has one instruction per byte plus one origin per section
    // emitted.
    const uint32_t code_offset = 0x20000;
    const size_t code_size = 0x4000;
    const Bytes code = CallsTo(0x1000 + code_offset, code_size);
    const size_t count = 400;

    MachOBuilder single(false);
    single.AddSegment({"__TEXT", 0x1000, 0x40000, 0, code_offset + code_size,
                       {{"__text", 0x1000 + code_offset, code_offset, code, MachOBuilder::kCodeFlags}}});
    const Disassembled one = DisassembleMachO(single.Build());
    ASSERT_EQ(one.rel32.size(), code_size / 8);

    MachOBuilder same(false);
    std::vector<MachOBuilder::Section> sections(
        count, {"__text", 0x1000 + code_offset, code_offset, code, MachOBuilder::kCodeFlags});
    same.AddSegment({"__TEXT", 0x1000, 0x40000, 0, code_offset + code_size, sections});
    const Bytes same_image = same.Build();
    const Disassembled over_same = DisassembleMachO(same_image);
    EXPECT_EQ(over_same.rel32, one.rel32);
    EXPECT_EQ(over_same.instructions, one.instructions);

    MachOBuilder shifted(false);
    for (size_t k = 0; k < count; ++k) {
        const Bytes tail(code.begin() + k, code.end());
        shifted.AddSegment({"__TEXT", 0x1000, 0x40000, 0, code_offset + code_size,
                            {{"__text", 0x1000 + code_offset + k, uint32_t(code_offset + k), tail,
                              MachOBuilder::kCodeFlags}}});
    }
    const Bytes shifted_image = shifted.Build();
    const Disassembled over_shifted = DisassembleMachO(shifted_image);
    EXPECT_EQ(over_shifted.rel32, one.rel32);
    EXPECT_EQ(over_shifted.instructions, one.instructions);
    EXPECT_LE(over_shifted.instructions, shifted_image.size() + count);

    for (const Bytes* image : {&same_image, &shifted_image}) {
        ExecutableRoundTrip r;
        RunExecutableRoundTrip(*image, &r);
        EXPECT_TRUE(r.assembled == *image);
    }
}

TEST(BinpatchMachODisassembler, CodeSectionBytesOutsideTheirSegment)
{
    // A code section whose bytes lie behind its segment's file bytes but
    // inside the image is disassembled: its origin comes from the segment
    // whose file bytes hold it (__DATA), where the operands found at the
    // section's own addresses are not met, so it goes out as bytes. One whose
    // bytes leave the image passes the header check but cannot be
    // disassembled.
    const MachOBuilder layout = MachOBuilder::TestImage(false);
    const size_t code = layout.SectionHeaderOffset(kText, 0);
    Bytes behind = TestImage(false);
    Put32(behind, code + 40, 0x300);
    const Bytes test_code = MachOBuilder::TestCode();
    std::copy(test_code.begin(), test_code.end(), behind.begin() + 0x300);
    ExpectProgram<DisassemblerMacho>(
        behind, "byte*768 origin:0x2000 byte*64");

    Bytes outside = TestImage(false);
    Put32(outside, code + 40, 0x330);
    DisassemblerMacho disassembler(outside.data(), outside.size());
    ASSERT_EQ(Check(disassembler), "accepted");
    DisassembledProgram* program = nullptr;
    EXPECT_EQ(DisassembleExecutable(outside.data(), outside.size(), &program), PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(program, nullptr);
}
