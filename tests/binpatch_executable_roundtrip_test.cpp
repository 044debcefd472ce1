#include "encoded_program.h"
#include "support/executableroundtrip.h"
#include "support/machobuilder.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

typedef std::vector<uint8_t> Bytes;
typedef ExecutableRoundTrip RoundTrip;

std::string Fixture(const char* name)
{
    return std::string(QM7_ELF_FIXTURE_DIR) + "/" + name;
}

bool HasOp(const RoundTrip& r, uint32_t op)
{
    return std::find(r.ops.begin(), r.ops.end(), op) != r.ops.end();
}

// True when an ARM branch op with the form tag (0x1000 to 0x5000) was kept.
bool HasArmForm(const RoundTrip& r, uint32_t tag)
{
    return std::any_of(r.ops.begin(), r.ops.end(),
                       [tag](uint32_t op) { return op >= 0x1000 && (op & 0xF000) == tag; });
}

void ExpectIdentity(const std::string& path, ExecutableKind kind, RoundTrip* r)
{
    const Bytes image = ReadTestFile(path);
    ASSERT_FALSE(image.empty()) << path << " missing";
    RunExecutableRoundTrip(image, r);
    EXPECT_EQ(r->kind, kind) << path;
    ASSERT_GT(r->length, 0u) << path;
    ASSERT_LE(r->length, image.size()) << path;
    const Bytes expected(image.begin(), image.begin() + r->length);
    EXPECT_TRUE(r->assembled == expected) << path << ": assembled " << r->assembled.size()
                                          << " bytes, expected " << expected.size();
}

} // namespace

TEST(BinpatchExecutableRoundTrip, Fixtures)
{
    struct Case {
        const char* name;
        ExecutableKind kind;
    };
    const Case cases[] = {
        {"i386_exe", EXE_ELF_32_X86}, {"i386_so", EXE_ELF_32_X86}, {"arm_exe", ELF_32_ARM},
        {"arm_so", ELF_32_ARM},       {"thumb_exe", ELF_32_ARM},   {"thumb_so", ELF_32_ARM},
        {"x86_64_exe", ELF_64_X64},   {"x86_64_so", ELF_64_X64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoundTrip r;
        ExpectIdentity(Fixture(c.name), c.kind, &r);
        // lld puts the section header table last: the whole file is the image.
        EXPECT_EQ(r.length, ReadTestFile(Fixture(c.name)).size());
        EXPECT_GT(r.rel32_labels, 0u);
        if (c.kind == ELF_64_X64) {
            EXPECT_EQ(r.abs32_labels, 0u);
            EXPECT_TRUE(HasOp(r, EncodedProgram::OP_REL32));
        } else {
            // The pointer tables became absolute references and the relative
            // relocations one relocation-table op.
            EXPECT_GT(r.abs32_labels, 0u);
            EXPECT_TRUE(HasOp(r, EncodedProgram::OP_ABS32));
            EXPECT_TRUE(HasOp(r, c.kind == ELF_32_ARM ? EncodedProgram::OP_ELF_ARM_RELOCS
                                                      : EncodedProgram::OP_ELF_RELOCS));
        }
        if (c.kind == EXE_ELF_32_X86) {
            EXPECT_TRUE(HasOp(r, EncodedProgram::OP_REL32));
        }
        // ARM code keeps its branches (form 2); Thumb code its 32-bit calls
        // (form 3) and far conditional branches (form 4).
        if (c.kind == ELF_32_ARM && c.name[0] == 'a') {
            EXPECT_TRUE(HasArmForm(r, 0x3000));
        }
        if (c.kind == ELF_32_ARM && c.name[0] == 't') {
            EXPECT_TRUE(HasArmForm(r, 0x4000));
            EXPECT_TRUE(HasArmForm(r, 0x5000));
        }
    }
}

TEST(BinpatchExecutableRoundTrip, PeFixtures)
{
    struct Case {
        const char* name;
        ExecutableKind kind;
    };
    const Case cases[] = {
        {"pe32_exe", WIN_32_X86}, {"pe32_dll", WIN_32_X86},
        {"pe64_exe", WIN_32_X64}, {"pe64_dll", WIN_32_X64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(QM7_PE_FIXTURE_DIR) + "/" + c.name;
        RoundTrip r;
        ExpectIdentity(path, c.kind, &r);
        // The last section's file bytes end the file.
        EXPECT_EQ(r.length, ReadTestFile(path).size());
        // Calls became relative references, the relocated pointers absolute
        // ones, and the base relocation table one op that assembly rebuilt.
        EXPECT_GT(r.rel32_labels, 0u);
        EXPECT_GT(r.abs32_labels, 0u);
        EXPECT_TRUE(HasOp(r, EncodedProgram::OP_REL32));
        EXPECT_TRUE(HasOp(r, EncodedProgram::OP_ABS32));
        EXPECT_TRUE(HasOp(r, c.kind == WIN_32_X86 ? EncodedProgram::OP_PE_RELOCS32
                                                  : EncodedProgram::OP_PE_RELOCS64));
    }
}

TEST(BinpatchExecutableRoundTrip, MachOImages)
{
    for (const char* name : {"macho64_exe", "macho64_dylib"}) {
        SCOPED_TRACE(name);
        RoundTrip r;
        ExpectIdentity(std::string(QM7_MACHO_FIXTURE_DIR) + "/" + name, MACHO_X64, &r);
        // Calls and RIP-relative operands; Mach-O images have no absolute
        // references here.
        EXPECT_GT(r.rel32_labels, 0u);
        EXPECT_EQ(r.abs32_labels, 0u);
        EXPECT_TRUE(HasOp(r, EncodedProgram::OP_REL32));
    }
    // The linker writes no i386 images: the generated test image stands in.
    const Bytes narrow = MachOBuilder::TestImage(false).Build();
    RoundTrip r;
    RunExecutableRoundTrip(narrow, &r);
    EXPECT_EQ(r.kind, MACHO_X86);
    EXPECT_EQ(r.length, narrow.size());
    EXPECT_TRUE(r.assembled == narrow);
    EXPECT_EQ(r.rel32_labels, 2u);
}

TEST(BinpatchExecutableRoundTrip, SystemExecutableAndLibrary)
{
    const char* paths[] = {"/usr/bin/true", "/lib/x86_64-linux-gnu/libz.so.1"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        if (!QFile::exists(QString::fromUtf8(path)))
            GTEST_SKIP() << path << " is not installed";
        RoundTrip r;
        ExpectIdentity(path, ELF_64_X64, &r);
        EXPECT_GT(r.rel32_labels, 100u);
    }
}
