/*
 * Runs PE images through the Windows disassemblers and compares the verdict, the recovered
 * references and the emitted program with fixed expectations. Images are fixtures patched at
 * offsets taken from PeLayout, or small ones put together by BuildPe, whose arguments set the
 * section addresses, file offsets and the relocation directory. A header has to be accepted before
 * DisassembleInto fills a DisassembledProgram; the result is then checked through the locations,
 * the label tables or a text form that names each instruction in output order. Other tests take
 * the same images through detection, which has to pick the class and the image length by itself.
 */
#include "disassembled_program.h"
#include "disassembler_win32_x64.h"
#include "disassembler_win32_x86.h"
#include "executable_detection.h"
#include "support/disassemblertesting.h"
#include "support/logcapture.h"
#include "support/pebuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

std::string PeFixture(const char* name)
{
    return std::string(QM7_PE_FIXTURE_DIR) + "/" + name;
}

Bytes ReadPeFixture(const char* name)
{
    Bytes image = ReadTestFile(PeFixture(name));
    EXPECT_FALSE(image.empty()) << name << " missing";
    return image;
}

// Builds the value byte by byte, lowest first, so neither host byte order nor alignment matters.
// Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would not fit
// a signed int. There is no range check: the caller must know that at + 4 lies within the bytes.
uint32_t Get32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

uint16_t Get16(const Bytes& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

// Where the headers of a PE image lie.
struct PeLayout {
    size_t pe;          // the signature
    size_t optional;    // the optional header
    size_t directories; // the first data directory entry
    size_t sections;    // the section table
    uint16_t section_count;

    // Follows the chain of offsets in the headers: 0x3C holds the signature's position, 4
    // signature bytes and a 20-byte file header lead to the optional header, and that header's
    // stated size leads to the section table. A magic of 0x20B means PE32+, whose directories
    // start at 112 instead of 96. Nothing is range checked, so build it from an image whose
    // headers are whole, and before a test changes the header size at pe + 20, which would move
    // the section table.
    explicit PeLayout(const Bytes& b)
    {
        pe = Get32(b, 0x3C);
        optional = pe + 24;
        directories = optional + (Get16(b, optional) == 0x20B ? 112 : 96);
        sections = optional + Get16(b, pe + 20);
        section_count = Get16(b, pe + 6);
    }
    // An entry is 8 bytes, the address first and the size at + 4. Entry 5 is the base relocation
    // table. The number of entries is stored in the 4 bytes before entry 0, which is why tests
    // patch directories - 4.
    size_t Directory(int index) const { return directories + size_t(index) * 8; }
    // An entry is 40 bytes: virtual size at + 8, address at + 12, file size at + 16 and file
    // offset at + 20. Passing section_count gives the first offset behind the table.
    size_t Section(int index) const { return sections + size_t(index) * 40; }
};

// The file offset of the base relocation table of an image whose sections
// keep it in a section of its own.
size_t RelocTableOffset(const Bytes& b)
{
    const PeLayout layout(b);
    const uint32_t rva = Get32(b, layout.Directory(5));
    for (int i = 0; i < layout.section_count; ++i) {
        const size_t h = layout.Section(i);
        // Only a section that begins exactly at the directory's address matches; a table in the
        // middle of a section, as in RelocationTableInsideText, is not found.
        if (Get32(b, h + 12) == rva)
            return Get32(b, h + 20);
    }
    // The failure is recorded but does not stop the caller, which goes on with offset 0.
    ADD_FAILURE() << "no section starts with the relocation table";
    return 0;
}

int TextSection(const Bytes& b)
{
    const PeLayout layout(b);
    for (int i = 0; i < layout.section_count; ++i) {
        // The name is compared up to its first zero byte, so .text with anything appended is no
        // match.
        if (std::string(reinterpret_cast<const char*>(&b[layout.Section(i)])) == ".text")
            return i;
    }
    return -1;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One way to damage an image whose header still passes. The change is applied to a copy made for
// that case, so cases do not build on each other, and reason is the exact failure text expected
// afterwards.
struct DisassemblyCase {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* reason;
};

// The header is accepted but disassembly fails with the reason, in the class
// and through detection.
template <class D>
void ExpectDisassemblyFailures(const Bytes& image, const DisassemblyCase* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const DisassemblyCase& c = cases[i];
        Bytes changed = image;
        c.change(changed);
        D disassembler(changed.data(), changed.size());
        // A fatal check leaves only this helper: the remaining cases are skipped, while the
        // calling test continues.
        ASSERT_TRUE(disassembler.CheckHeader()) << c.name << ": " << disassembler.failure_reason();
        DisassembledProgram program(disassembler.Kind());
        EXPECT_FALSE(disassembler.DisassembleInto(&program)) << c.name;
        EXPECT_STREQ(disassembler.failure_reason(), c.reason) << c.name;

        // Starts as a non-null value that is never dereferenced, so the null check below proves
        // that a failed call writes the result rather than leaving it alone.
        DisassembledProgram* result = reinterpret_cast<DisassembledProgram*>(1);
        EXPECT_EQ(DisassembleExecutable(changed.data(), changed.size(), &result),
                  PATCH_DISASSEMBLY_FAILED)
            << c.name;
        EXPECT_EQ(result, nullptr);
    }
}

} // namespace

TEST(BinpatchPeHeader, RejectionTable)
{
    const Bytes image = ReadPeFixture("pe32_exe");
    ASSERT_FALSE(image.empty());
    // Offsets come from the intact image and are captured by the cases, which edit copies. They
    // stay right even where a case damages the very fields they were derived from.
    const PeLayout pe(image);
    const int text = TextSection(image);
    ASSERT_GE(text, 0);
    const size_t last_section = pe.Section(pe.section_count - 1);
    // A null reason means the header is accepted. Several cases sit right at a limit: a relocation
    // directory as large as the image passes and one byte more fails; an e_lfanew of 0x84 is
    // refused as it is no multiple of 8, while 0x40 is aligned and gets as far as the signature
    // check. An optional header of 96 + 5 * 8 = 136 bytes ends exactly where directory 5 begins,
    // so the relocation entry falls outside it.
    const HeaderCase cases[] = {
        {"valid", [](Bytes&) {}, nullptr},
        {"63 bytes", [](Bytes& b) { b.resize(63); }, "Too small"},
        {"64 bytes", [](Bytes& b) { b.resize(64); }, "Bad offset to PE header"},
        {"no MZ", [](Bytes& b) { b[1] = 'X'; }, "Not MZ"},
        {"e_lfanew 0", [](Bytes& b) { Put32(b, 0x3C, 0); }, "Bad offset to PE header"},
        {"e_lfanew beyond the image", [](Bytes& b) { Put32(b, 0x3C, 0xFFFFFFF8); },
         "Bad offset to PE header"},
        {"24 bytes behind e_lfanew", [](Bytes& b) { b.resize(Get32(b, 0x3C) + 24); },
         "Bad offset to PE header"},
        {"e_lfanew 0x84", [](Bytes& b) { Put32(b, 0x3C, 0x84); }, "Misaligned PE header"},
        {"no PE signature", [](Bytes& b) { Put32(b, 0x3C, 0x40); }, "no PE signature"},
        {"optional header past the end", [](Bytes& b) { Put16(b, Get32(b, 0x3C) + 20, 0xFFFF); },
         "optional header past end of file"},
        {"optional header of 1 byte", [](Bytes& b) { Put16(b, Get32(b, 0x3C) + 20, 1); },
         "optional header no magic"},
        {"unknown magic", [](Bytes& b) { Put16(b, Get32(b, 0x3C) + 24, 0x107); }, "unrecognized magic"},
        {"optional header of 95 bytes", [](Bytes& b) { Put16(b, Get32(b, 0x3C) + 20, 95); },
         "optional header too short"},
        {"five directories", [&](Bytes& b) { Put32(b, pe.directories - 4, 5); }, nullptr},
        {"directories beyond the optional header",
         [&](Bytes& b) { Put16(b, pe.pe + 20, 96 + 5 * 8); }, "malformed data directory"},
        {"relocation directory larger than the image",
         [&](Bytes& b) { Put32(b, pe.Directory(5) + 4, Get32(b, pe.optional + 56) + 1); },
         "malformed data directory"},
        {"relocation directory as large as the image",
         [&](Bytes& b) { Put32(b, pe.Directory(5) + 4, Get32(b, pe.optional + 56)); }, nullptr},
        {"section table past the end", [&](Bytes& b) { Put16(b, pe.pe + 6, 0xFFFF); },
         "section table past end of file"},
        {"section table one byte short", [&](Bytes& b) {
             // Cuts the last byte of the last table entry. The sizes written next occupy bytes 16
             // to 19 of each 40-byte entry, so they still lie inside the shortened image.
             b.resize(pe.Section(pe.section_count) - 1);
             for (int i = 0; i < pe.section_count; ++i)
                 Put32(b, pe.Section(i) + 16, 0); // no file bytes
         }, "section table past end of file"},
        {"section data past the end", [&](Bytes& b) { Put32(b, last_section + 16, 0xFFFFFE00); },
         "section past end of file"},
        {"section data wrapping in 32 bits", [&](Bytes& b) {
             // In 32 bits 0xFFFFFF00 + 0x200 wraps to 0x100, which would look like an end well
             // inside the file. The refusal shows that the end is not judged by the wrapped sum.
             Put32(b, last_section + 20, 0xFFFFFF00);
             Put32(b, last_section + 16, 0x200);
         }, "section past end of file"},
        {".text followed by more characters", [&](Bytes& b) { b[pe.Section(text) + 5] = 'x'; },
         "Resource-only executables are not yet supported"},
        {"another machine", [&](Bytes& b) { Put16(b, pe.pe + 4, 0x1C0); }, nullptr},
    };
    ExpectHeaderCases<DisassemblerWin32X86>(image, cases, sizeof cases / sizeof cases[0]);

    // The same two fixtures go to the class of the other width, which has to refuse them with a
    // reason of its own rather than misread the optional header.
    DisassemblerWin32X64 other(image.data(), image.size());
    EXPECT_EQ(Check(other), "32 bit executables are not supported by this disassembler");
    const Bytes plus = ReadPeFixture("pe64_exe");
    DisassemblerWin32X86 narrow(plus.data(), plus.size());
    EXPECT_EQ(Check(narrow), "64 bit executables are not supported by this disassembler");
    DisassemblerWin32X64 wide(plus.data(), plus.size());
    EXPECT_EQ(Check(wide), "accepted");
    EXPECT_TRUE(wide.is_pe32_plus());
    // The value needs 33 bits, so it would be cut short if only the 32-bit field of a PE32 header
    // were read.
    EXPECT_EQ(wide.image_base(), 0x140000000u);
    EXPECT_EQ(wide.Kind(), WIN_32_X64);
    // The kind belongs to the class, not to the header: narrow reports it although it has refused
    // its image.
    EXPECT_EQ(narrow.Kind(), WIN_32_X86);
}

TEST(BinpatchPeHeader, FiveDirectoriesLeaveTheRelocationsEmpty)
{
    Bytes image = ReadPeFixture("pe32_exe");
    ASSERT_FALSE(image.empty());
    const PeLayout pe(image);
    // A count of five covers entries 0 to 4, so entry 5, the relocations, no longer exists even
    // though its bytes are still there.
    Put32(image, pe.directories - 4, 5);
    // A size of 0xFFFFFFFF would be refused as a malformed directory if the entry were read, so
    // acceptance shows that the count is respected.
    Put32(image, pe.Directory(5) + 4, 0xFFFFFFFF); // not looked at
    DisassemblerWin32X86 disassembler(image.data(), image.size());
    ASSERT_EQ(Check(disassembler), "accepted");
    EXPECT_EQ(disassembler.base_relocation_table().rva, 0u);
    EXPECT_EQ(disassembler.base_relocation_table().size, 0u);
    DisassembledProgram program(disassembler.Kind());
    ASSERT_TRUE(disassembler.DisassembleInto(&program));
    // Absolute references come from the relocation table, so none remain without it. Relative ones
    // come from scanning the code and must still be found.
    EXPECT_TRUE(disassembler.abs32_locations().empty());
    EXPECT_TRUE(program.abs32_labels().empty());
    EXPECT_FALSE(program.rel32_labels().empty());
}

TEST(BinpatchPeDisassembler, HostileRelocationTables)
{
    const Bytes image = ReadPeFixture("pe32_exe");
    ASSERT_FALSE(image.empty());
    const PeLayout pe(image);
    // A block starts with its page address, then its size at + 4, then 2-byte entries from + 8.
    // The cases patch the first block, so the first thing read is already bad.
    const size_t relocs = RelocTableOffset(image);
    const size_t reloc_section = pe.Section(pe.section_count - 1);
    // Block sizes must cover the 8-byte header and be a multiple of 4: 0 and 6 are too small and
    // 10 is not a multiple. 0x7FFFFFFC satisfies both, so it gets past that check and fails on the
    // bounds instead. The top four bits of an entry are its type, so 0xA000 is type 10, a 64-bit
    // pointer that a PE32 image must not hold.
    const DisassemblyCase cases[] = {
        {"block of size 0", [&](Bytes& b) { Put32(b, relocs + 4, 0); }, "unreasonable relocs block"},
        {"block of size 6", [&](Bytes& b) { Put32(b, relocs + 4, 6); }, "unreasonable relocs block"},
        {"block of size 10", [&](Bytes& b) { Put32(b, relocs + 4, 10); }, "unreasonable relocs block"},
        {"block past the image", [&](Bytes& b) { Put32(b, relocs + 4, 0x7FFFFFFC); },
         ".relocs block outside image"},
        {"DIR64 entry", [&](Bytes& b) { Put16(b, relocs + 8, 0xA000); }, "unknown type of reloc"},
        {"table in no section", [&](Bytes& b) { Put32(b, pe.Directory(5), 0x00F00000); },
         ".relocs outside image"},
        {"table in a section's bytes without file data", [&](Bytes& b) {
             // Growing the virtual size first makes the address set next lie inside the section,
             // 0x1000 behind its start. The table is then mapped but has no bytes in the file,
             // which must be refused just like an address in no section.
             Put32(b, reloc_section + 8, 0x2000); // virtual size beyond the file bytes
             Put32(b, pe.Directory(5), Get32(b, reloc_section + 12) + 0x1000);
         }, ".relocs outside image"},
        {"table running past the image",
         [&](Bytes& b) { Put32(b, pe.Directory(5) + 4, Get32(b, pe.optional + 56)); },
         ".relocs outside image"},
    };
    LogCapture log;
    ExpectDisassemblyFailures<DisassemblerWin32X86>(image, cases, sizeof cases / sizeof cases[0]);

    const Bytes plus = ReadPeFixture("pe64_exe");
    // The mirror image of the DIR64 case: type 3, a 32-bit pointer, has no place in a PE32+ image.
    // The table offset is looked up in the changed copy because relocs above belongs to the other
    // fixture.
    const DisassemblyCase plus_cases[] = {
        {"HIGHLOW entry", [&](Bytes& b) { Put16(b, RelocTableOffset(b) + 8, 0x3000); },
         "unknown type of reloc"},
    };
    ExpectDisassemblyFailures<DisassemblerWin32X64>(plus, plus_cases, 1);
}

TEST(BinpatchPeDisassembler, SmallRelocationTables)
{
    // A table of 8 bytes or less holds no block worth reading; padding
    // entries name nothing.
    const Bytes code(16, 0x90);
    for (uint32_t size : {4u, 8u}) {
        // The section holds a complete block naming 0x1004. Only the directory size passed last
        // keeps it from being read, so an empty result shows that the size is obeyed and not the
        // section's content.
        const Bytes image = BuildPe(false, 0x400000,
                                    {{".text", 0x1000, 0x200, code}, {".reloc", 0x2000, 0x300,
                                                                     RelocBlock(0x1000, {0x3004})}},
                                    0x2000, size);
        DisassemblerWin32X86 disassembler(image.data(), image.size());
        ASSERT_EQ(Check(disassembler), "accepted");
        DisassembledProgram program(disassembler.Kind());
        ASSERT_TRUE(disassembler.DisassembleInto(&program)) << size;
        EXPECT_TRUE(disassembler.abs32_locations().empty()) << size;
    }
    // Three entries take 6 bytes, which with the 8-byte header makes 14, rounded up to the 16
    // passed as the table size. An entry of 0 is type 0, padding; 0x3008 is type 3 at offset 8 of
    // page 0x1000, giving the single location 0x1008.
    const Bytes padded = BuildPe(false, 0x400000,
                                 {{".text", 0x1000, 0x200, code},
                                  {".reloc", 0x2000, 0x300, RelocBlock(0x1000, {0, 0x3008, 0})}},
                                 0x2000, 16);
    DisassemblerWin32X86 disassembler(padded.data(), padded.size());
    ASSERT_EQ(Check(disassembler), "accepted");
    DisassembledProgram program(disassembler.Kind());
    ASSERT_TRUE(disassembler.DisassembleInto(&program));
    EXPECT_EQ(disassembler.abs32_locations(), std::vector<uint32_t>({0x1008}));
}

TEST(BinpatchPeDisassembler, RelocationTableInsideText)
{
    // A call inside the section, a pointer load and the relocation table of
    // that pointer at the end of .text: the table becomes one instruction
    // that assembly rebuilds.
    const Bytes code = {
        0xE8, 0x06, 0x00, 0x00, 0x00,       // 0x1000 call 0x100B
        0xA1, 0x00, 0x20, 0x40, 0x00,       // 0x1005 mov eax, [0x402000]
        0x90,                               // 0x100A
        0xC3,                               // 0x100B ret
    };
    const Bytes text = Concat({code, RelocBlock(0x1000, {0x3006})});
    // The directory points at 0x100C, right behind the 12 code bytes, and its 12 bytes are one
    // block: header, one entry and 2 bytes of padding.
    const Bytes image = BuildPe(false, 0x400000,
                                {{".text", 0x1000, 0x200, text}, {".data", 0x2000, 0x220, Bytes(4, 7)}},
                                0x100C, 12);
    // Code and table fill 24 bytes from file offset 0x200, so 8 filler bytes follow up to .data at
    // 0x220. The pointer 0x402000 is stored relative to the image base, as 0x2000. The number
    // behind # is the label's index; absolute and relative labels are numbered apart, which is why
    // both show #0.
    ExpectProgram<DisassemblerWin32X86>(
        image, "byte*512 origin:0x1000 byte rel32:0x100b#0 byte abs32:0x2000#0 byte*2 pe-relocs "
               "byte*8 origin:0x2000 byte*4");
}

TEST(BinpatchPeDisassembler, CallOverlappingARelocatedAddressIsNoBranch)
{
    // The operand of the call at 0x1000 overlaps the pointer at 0x1003; the
    // scan goes on behind the pointer and finds the call at 0x1007.
    const Bytes code = {
        0xE8, 0x00, 0x00, 0x00, 0x10, 0x00, 0x10, // 0x1000 call, pointer at 0x1003
        0xE8, 0xF4, 0xFF, 0xFF, 0xFF,             // 0x1007 call 0x1000
        0xC3, 0x90, 0x90, 0x90,
    };
    // The base of 0x10000000 makes the bytes at 0x1003 read as 0x10001000, which is address 0x1000
    // in the image. They share two bytes, 0x1003 and 0x1004, with the operand of the first call.
    const Bytes image = BuildPe(false, 0x10000000,
                                {{".text", 0x1000, 0x200, code},
                                 {".reloc", 0x2000, 0x300, RelocBlock(0x1000, {0x3003})}},
                                0x2000, 12);
    // The second call ends at 0x100C and its operand is -12, so it leads to 0x1000. The 244 bytes
    // behind it are the last 4 of the code and 240 of filler up to file offset 0x300.
    ExpectProgram<DisassemblerWin32X86>(
        image, "byte*512 origin:0x1000 byte*3 abs32:0x1000#0 byte rel32:0x1000#0 byte*244 "
               "origin:0x2000 pe-relocs");
}

TEST(BinpatchPeDisassembler, AbsoluteReferenceCursor)
{
    // The walk waits at the next relocated address until it lands on it. One
    // it never lands on (inside an earlier pointer, in the headers, or in a
    // section that comes later in the file than one with higher addresses)
    // holds the cursor, and every pointer listed behind it goes out as
    // bytes. A pointer in the last bytes of a section is read across its end
    // (the bytes behind go out once more with the next section); only one
    // whose bytes would leave the image stays bytes.
    Bytes code(16, 0x90);
    // The pointers sit at 0x1002, 0x1008 and 0x3000 and their targets are 0x1008, 0x1000 and
    // 0x1004. In the expected programs labels are numbered by ascending target, hence #2, #0 and
    // #1 when all three are emitted.
    Put32(code, 2, 0x00401008);
    Put32(code, 8, 0x00401000);
    Bytes data(6, 0);
    Put32(data, 0, 0x00401004);
    struct Case {
        const char* name;
        std::vector<PeSection> sections; // the relocations go in a section at 0x4000
        std::vector<Bytes> blocks;
        const char* program;
    };
    // Indexes count only targets that were emitted: 0x1008 is #2 with all pointers in order but #0
    // once an overlapping entry holds back the rest. In the case across a section's end, the bytes
    // 90 90 of .text and 04 10 of .data, adjacent in the file, form 0x10049090; less the base of
    // 0x400000 that is the odd target 0xfc49090.
    const Case cases[] = {
        {"pointers in order",
         {{".text", 0x1000, 0x200, code}, {".data", 0x3000, 0x240, data}},
         {RelocBlock(0x1000, {0x3002, 0x3008}), RelocBlock(0x3000, {0x3000})},
         "byte*512 origin:0x1000 byte*2 abs32:0x1008#2 byte*2 abs32:0x1000#0 byte*52 "
         "origin:0x3000 abs32:0x1004#1 byte*188 origin:0x4000 pe-relocs"},
        {"overlapping pointers",
         {{".text", 0x1000, 0x200, code}, {".data", 0x3000, 0x240, data}},
         {RelocBlock(0x1000, {0x3002, 0x3004, 0x3008}), RelocBlock(0x3000, {0x3000})},
         "byte*512 origin:0x1000 byte*2 abs32:0x1008#0 byte*58 origin:0x3000 byte*192 origin:0x4000 pe-relocs"},
        {"a pointer in the headers",
         {{".text", 0x1000, 0x200, code}, {".data", 0x3000, 0x240, data}},
         {RelocBlock(0, {0x3010}), RelocBlock(0x1000, {0x3002, 0x3008}), RelocBlock(0x3000, {0x3000})},
         "byte*512 origin:0x1000 byte*64 origin:0x3000 byte*192 origin:0x4000 pe-relocs"},
        {"file order against address order",
         {{".data", 0x3000, 0x200, data}, {".text", 0x1000, 0x240, code}},
         {RelocBlock(0x1000, {0x3002, 0x3008}), RelocBlock(0x3000, {0x3000})},
         "byte*512 origin:0x3000 byte*64 origin:0x1000 byte*2 abs32:0x1008#1 byte*2 abs32:0x1000#0 "
         "byte*180 origin:0x4000 pe-relocs"},
        {"a pointer across the end of a section",
         {{".text", 0x1000, 0x200, code}, {".data", 0x3000, 0x210, data}},
         {RelocBlock(0x1000, {0x300E}), RelocBlock(0x3000, {0x3000})},
         "byte*512 origin:0x1000 byte*14 abs32:0xfc49090#1 origin:0x3000 abs32:0x1004#0 byte*236 "
         "origin:0x4000 pe-relocs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes relocs;
        for (const Bytes& block : c.blocks)
            relocs.insert(relocs.end(), block.begin(), block.end());
        std::vector<PeSection> sections = c.sections;
        // Placed last in the file and at the highest address, so the relocation section does not
        // disturb the order of the sections under test.
        sections.push_back({".reloc", 0x4000, 0x300, relocs});
        const Bytes image = BuildPe(false, 0x400000, sections, 0x4000, uint32_t(relocs.size()));
        DisassemblerWin32X86 disassembler(image.data(), image.size());
        ASSERT_EQ(Check(disassembler), "accepted");
        DisassembledProgram program(disassembler.Kind());
        ASSERT_TRUE(disassembler.DisassembleInto(&program));
        EXPECT_EQ(DescribeProgram(program), c.program);
    }

    // At the end of the file the pointer's bytes would leave the image.
    const Bytes relocs = RelocBlock(0x3000, {0x3004});
    const Bytes image = BuildPe(false, 0x400000,
                                {{".text", 0x1000, 0x200, code}, {".reloc", 0x2000, 0x240, relocs},
                                 {".data", 0x3000, 0x300, data}},
                                0x2000, uint32_t(relocs.size()));
    DisassemblerWin32X86 disassembler(image.data(), image.size());
    ASSERT_EQ(Check(disassembler), "accepted");
    DisassembledProgram program(disassembler.Kind());
    ASSERT_TRUE(disassembler.DisassembleInto(&program));
    EXPECT_EQ(DescribeProgram(program),
              "byte*512 origin:0x1000 byte*64 origin:0x2000 pe-relocs byte*180 origin:0x3000 byte*6");
}

TEST(BinpatchPeDisassembler, X64BranchesAndMemoryOperands)
{
    // Calls and jumps must land in .text, memory operands anywhere in the
    // image; the upper half of a 64-bit pointer stays bytes.
    Bytes code = {
        0xE8, 0x00, 0x00, 0x00, 0x00,             // 0x1000 call 0x1005
        0xFF, 0x15, 0xF5, 0x0F, 0x00, 0x00,       // 0x1005 call [rip+0xFF5] -> 0x2000
        0x48, 0x8B, 0x05, 0xEE, 0x0F, 0x00, 0x00, // 0x100B mov rax, [rip+0xFEE] -> 0x2000
        0xE8, 0xE3, 0x0F, 0x00, 0x00,             // 0x1012 call 0x1FFA: outside .text
        0x0F, 0x84, 0xE3, 0xFF, 0xFF, 0xFF,       // 0x1017 je 0x1000
        0xFF, 0x25, 0x00, 0x00, 0x00, 0x10,       // 0x101D jmp [far outside]: not taken
        0xC3,                                     // 0x1023
    };
    // The pointer to 0x140001000 is marked by a type 10 entry. Its lower 4 bytes become the
    // reference to 0x1000, its upper 4 join the 24 filler bytes behind them as byte*28.
    Bytes data(8, 0);
    Put64(data, 0, 0x140001000ull);
    const Bytes image = BuildPe(true, 0x140000000ull,
                                {{".text", 0x1000, 0x200, code}, {".data", 0x2000, 0x240, data},
                                 {".reloc", 0x3000, 0x260, RelocBlock(0x2000, {0xA000})}},
                                0x3000, 12);
    // The call to 0x1FFA stays raw: its opcode, its 4 operand bytes and the two opcode bytes of
    // the following je make byte*7. Both memory operands share label #2, since they name the same
    // address 0x2000.
    ExpectProgram<DisassemblerWin32X64>(
        image, "byte*512 origin:0x1000 byte rel32:0x1005#1 byte*2 rel32:0x2000#2 byte*3 "
               "rel32:0x2000#2 byte*7 rel32:0x1000#0 byte*35 origin:0x2000 abs32:0x1000#0 byte*28 "
               "origin:0x3000 pe-relocs");
}

TEST(BinpatchPeDisassembler, AddressMaps)
{
    // .text has 0x20 bytes in the file but a virtual size of 0x40, so addresses 0x1020 to 0x103F
    // exist in memory only.
    const Bytes image = BuildPe(false, 0x400000,
                                {{".text", 0x1000, 0x200, Bytes(0x20, 0x90), 0x40},
                                 {".data", 0x2000, 0x220, Bytes(0x10, 1)}},
                                0, 0);
    DisassemblerWin32X86 disassembler(image.data(), image.size());
    ASSERT_EQ(Check(disassembler), "accepted");
    LogCapture log;
    EXPECT_EQ(disassembler.RVAToFileOffset(0x1010), 0x210u);
    EXPECT_EQ(disassembler.RVAToFileOffset(0x1030), DisassemblerWin32::kUnmapped); // no file byte
    EXPECT_EQ(disassembler.RVAToPointer(0x2004), image.data() + 0x224);
    EXPECT_EQ(disassembler.RVAToPointer(0x1030), nullptr);
    // An address inside a section but without a file byte is an ordinary answer and logs nothing,
    // unlike 0x5000 below, which lies in no section and is logged as an error. Both return
    // kUnmapped, so only the log tells them apart.
    EXPECT_TRUE(log.messages.empty());
    // Addresses in the headers map to the same file offset.
    EXPECT_EQ(disassembler.RVAToFileOffset(0), 0u);
    EXPECT_EQ(disassembler.RVAToFileOffset(2), 2u);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(disassembler.RVAToFileOffset(0x5000), DisassemblerWin32::kUnmapped);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "REACHED UNREACHABLE");
    EXPECT_EQ(log.levels[0], LogLevel_ERROR);
    // 0x21F is the last file byte of .text and 0x220 the first of .data, so the neighbouring
    // offsets must land in different sections. An offset in the headers yields 0.
    EXPECT_EQ(disassembler.FileOffsetToRVA(0x21F), 0x101Fu);
    EXPECT_EQ(disassembler.FileOffsetToRVA(0x220), 0x2000u);
    EXPECT_EQ(disassembler.FileOffsetToRVA(0x100), 0u);
}

TEST(BinpatchPeDisassembler, SectionsWalkedInFileOrder)
{
    // The table lists .data first, but .text comes first in the file; a
    // section without file bytes is passed over and the bytes between
    // sections go out one by one.
    const Bytes image = BuildPe(false, 0x400000,
                                {{".data", 0x2000, 0x240, Bytes(4, 1)},
                                 {".bss", 0x3000, 0, Bytes(), 0x100},
                                 {".text", 0x1000, 0x200, Bytes(0x20, 0x90)}},
                                0, 0);
    // The 64 bytes after the first origin are the 0x20 of .text and the 0x20 of filler up to
    // 0x240. No origin for 0x3000 appears, since .bss contributes nothing.
    ExpectProgram<DisassemblerWin32X86>(
        image, "byte*512 origin:0x1000 byte*64 origin:0x2000 byte*4");
}

TEST(BinpatchPeDetection, KindsAndLengths)
{
    struct Case {
        const char* name;
        ExecutableKind kind;
    };
    const Case cases[] = {{"pe32_exe", WIN_32_X86}, {"pe32_dll", WIN_32_X86},
                          {"pe64_exe", WIN_32_X64}, {"pe64_dll", WIN_32_X64}};
    for (const Case& c : cases) {
        const Bytes fixture = ReadPeFixture(c.name);
        ASSERT_FALSE(fixture.empty());
        Bytes image = fixture;
        // The length has to come from the headers: the expected value is the fixture's own size,
        // 100 less than what is passed in.
        image.resize(image.size() + 100, 0xAB); // unrelated bytes behind the image
        ExecutableKind kind = UNKNOWN;
        size_t length = 0;
        EXPECT_EQ(DetectExecutableKind(image.data(), image.size(), &kind, &length), PATCH_OK) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(length, fixture.size()) << c.name;
        // A PE32+ image is refused by the PE32 class first.
        std::unique_ptr<Disassembler> found(FindDisassembler(image.data(), image.size()));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->Kind(), c.kind) << c.name;
    }
}

TEST(BinpatchPeDisassembler, RefusesWithoutAcceptedHeader)
{
    const Bytes image = ReadPeFixture("pe64_exe");
    ASSERT_FALSE(image.empty());
    // CheckHeader is deliberately not called here. Disassembly must refuse to run both before any
    // check and after a failed one, and leave the program empty each time.
    DisassemblerWin32X64 unchecked(image.data(), image.size());
    EXPECT_STREQ(unchecked.failure_reason(), "uninitialized");
    DisassembledProgram program(WIN_32_X64);
    EXPECT_FALSE(unchecked.DisassembleInto(&program));
    DisassemblerWin32X86 refused(image.data(), image.size());
    EXPECT_FALSE(refused.CheckHeader());
    EXPECT_FALSE(refused.DisassembleInto(&program));
    EXPECT_EQ(program.instruction_count(), 0u);

    // A section table found outside the image is never looked at again.
    Bytes far = image;
    Put16(far, PeLayout(far).pe + 6, 0xFFFF);
    DisassemblerWin32X64 table_outside(far.data(), far.size());
    EXPECT_EQ(Check(table_outside), "section table past end of file");
    // The count is reset to 0 when the table is refused, so the address lookups below have no
    // entries to walk and cannot read past the image.
    EXPECT_EQ(table_outside.section_count(), 0);
    LogCapture log;
    EXPECT_EQ(table_outside.RVAToFileOffset(0x1000), DisassemblerWin32::kUnmapped);
    EXPECT_EQ(table_outside.FileOffsetToRVA(0x400), 0u);
}

TEST(BinpatchPeDetection, SectionWithoutFileBytesEndsTheImage)
{
    // The last section in the file has no bytes: the image ends at its
    // file offset all the same.
    const Bytes image = BuildPe(false, 0x400000,
                                {{".text", 0x1000, 0x200, Bytes(0x600, 0x90)},
                                 {".bss", 0x2000, 0x900, Bytes(), 0x100}},
                                0, 0);
    Bytes longer = image;
    longer.resize(image.size() + 0x100, 0xAB);
    ExecutableKind kind = UNKNOWN;
    size_t length = 0;
    ASSERT_EQ(DetectExecutableKind(longer.data(), longer.size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, WIN_32_X86);
    // 2304 is 0x900, the offset of .bss, while the bytes of .text already end at 0x200 + 0x600 =
    // 0x800.
    EXPECT_EQ(length, 2304u);
}

TEST(BinpatchPeDisassembler, OverlappingTextSectionsAreScannedOnce)
{
    // Hundreds of ".text" sections over the same 16 KiB of calls: the same
    // bytes, or each starting a byte later. Each byte is scanned once, so
    // the references are those of one section and the program has one
    // instruction per byte plus one origin per section emitted.
    const size_t code_size = 0x4000;
    // 400 table entries of 40 bytes take 16000 bytes, which leaves 384 of the 0x4000 before the
    // code for the other headers. All three images can thus keep the code at the same offset,
    // which makes their instruction counts comparable.
    const size_t count = 400;
    Bytes code(code_size, 0x90);
    for (size_t at = 0; at + 5 <= code_size; at += 8) {
        code[at] = 0xE8;
        // The operand counts from the end of the 5-byte call, so the difference wraps below zero:
        // at offset 8 it is -13, stored as 0xFFFFFFF3. Every call leads to the start of .text and
        // therefore counts as a reference.
        Put32(code, at + 1, uint32_t(0 - (at + 5))); // to the first byte
    }
    struct Result {
        std::vector<uint32_t> rel32;
        uint64_t instructions;
    };
    auto disassemble = [](const Bytes& image) {
        DisassemblerWin32X86 disassembler(image.data(), image.size());
        // Expectations instead of assertions, as a fatal assertion cannot be used in a function
        // that returns a value.
        EXPECT_EQ(Check(disassembler), "accepted");
        DisassembledProgram program(disassembler.Kind());
        EXPECT_TRUE(disassembler.DisassembleInto(&program));
        ExecutableRoundTrip r;
        RunExecutableRoundTrip(image, &r);
        EXPECT_TRUE(r.assembled == image);
        return Result{disassembler.rel32_locations(), program.instruction_count()};
    };

    const Result one = disassemble(BuildPe(false, 0x400000, {{".text", 0x10000, 0x4000, code}}, 0, 0));
    // One call every 8 bytes gives 0x4000 / 8 = 2048 references.
    ASSERT_EQ(one.rel32.size(), code_size / 8);

    const std::vector<PeSection> same(count, {".text", 0x10000, 0x4000, code});
    const Result over_same = disassemble(BuildPe(false, 0x400000, same, 0, 0));
    EXPECT_EQ(over_same.rel32, one.rel32);
    EXPECT_EQ(over_same.instructions, one.instructions);

    std::vector<PeSection> shifted;
    // Address, file offset and content all move by k, so each section ends at the same byte and
    // maps a given file byte to the same address as the others do.
    for (size_t k = 0; k < count; ++k)
        shifted.push_back({".text", uint32_t(0x10000 + k), uint32_t(0x4000 + k), Bytes(code.begin() + k, code.end())});
    const Bytes shifted_image = BuildPe(false, 0x400000, shifted, 0, 0);
    const Result over_shifted = disassemble(shifted_image);
    EXPECT_EQ(over_shifted.rel32, one.rel32);
    EXPECT_EQ(over_shifted.instructions, one.instructions);
    // The general bound, one instruction per file byte and one origin per section; work repeated
    // for each of the 400 sections would go far beyond it.
    EXPECT_LE(over_shifted.instructions, shifted_image.size() + count);
}
