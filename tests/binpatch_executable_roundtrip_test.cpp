#include "disassembled_program.h"
#include "encoded_program.h"
#include "executable_detection.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes ReadFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return Bytes();
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

std::string Fixture(const char* name)
{
    return std::string(QM7_ELF_FIXTURE_DIR) + "/" + name;
}

struct RoundTrip {
    ExecutableKind kind = UNKNOWN;
    size_t length = 0;
    Bytes assembled;
    std::vector<uint32_t> ops;
    size_t rel32_labels = 0;
    size_t abs32_labels = 0;
};

// Disassemble, trim, encode, write, read back and assemble, as packing and
// unpacking a preprocessed file does.
void RunRoundTrip(const Bytes& image, RoundTrip* result)
{
    ASSERT_EQ(DetectExecutableKind(image.data(), image.size(), &result->kind, &result->length),
              PATCH_OK);
    DisassembledProgram* program = nullptr;
    ASSERT_EQ(DisassembleExecutable(image.data(), result->length, &program), PATCH_OK);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->kind(), result->kind);
    EXPECT_EQ(TrimProgramLabels(program), PATCH_OK);
    result->rel32_labels = program->rel32_labels().size();
    result->abs32_labels = program->abs32_labels().size();
    EncodedProgram* encoded = nullptr;
    EXPECT_EQ(EncodeDisassembledProgram(program, &encoded), PATCH_OK);
    DeleteDisassembledProgram(program);
    ASSERT_NE(encoded, nullptr);

    ByteSinkSet streams;
    EXPECT_EQ(WriteEncodedProgram(encoded, &streams), PATCH_OK);
    DeleteEncodedProgram(encoded);
    ByteSink serialized;
    ASSERT_TRUE(streams.SerializeTo(&serialized));

    ByteSourceSet sources;
    ASSERT_TRUE(sources.Init(serialized.data(), serialized.size()));
    EncodedProgram* read = nullptr;
    ASSERT_EQ(ReadEncodedProgram(&sources, &read), PATCH_OK);
    ASSERT_NE(read, nullptr);
    result->ops.assign(read->ops().begin(), read->ops().end());
    ByteSink output;
    EXPECT_EQ(AssembleEncodedProgram(read, &output), PATCH_OK);
    DeleteEncodedProgram(read);
    result->assembled.assign(output.begin(), output.end());
}

bool HasOp(const RoundTrip& r, uint32_t op)
{
    return std::find(r.ops.begin(), r.ops.end(), op) != r.ops.end();
}

bool HasArmOp(const RoundTrip& r)
{
    return std::any_of(r.ops.begin(), r.ops.end(), [](uint32_t op) { return op >= 0x1000; });
}

void ExpectIdentity(const std::string& path, ExecutableKind kind, RoundTrip* r)
{
    const Bytes image = ReadFile(path);
    ASSERT_FALSE(image.empty()) << path << " missing";
    RunRoundTrip(image, r);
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
        EXPECT_EQ(r.length, ReadFile(Fixture(c.name)).size());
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
        if (c.kind == ELF_32_ARM) {
            EXPECT_TRUE(HasArmOp(r));
        }
    }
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
