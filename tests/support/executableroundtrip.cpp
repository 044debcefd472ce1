/*
 * Takes an image through detection, disassembly, trimming and encoding, then through the
 * serialised form back to assembled bytes. RunExecutableRoundTrip does the first half and hands
 * the encoded program to WriteReadAndAssemble, which frees it. Results are collected along the
 * way, each before the object that holds it is deleted.
 */
#include "support/executableroundtrip.h"

#include "disassembled_program.h"
#include "encoded_program.h"
#include "executable_detection.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace binpatch;

std::vector<uint8_t> ReadTestFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    // A file that can't be opened gives the same empty vector as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return std::vector<uint8_t>();
    const QByteArray data = file.readAll();
    return std::vector<uint8_t>(data.begin(), data.end());
}

std::vector<uint8_t> WriteReadAndAssemble(EncodedProgram* encoded, std::vector<uint32_t>* ops)
{
    ByteSinkSet streams;
    EXPECT_EQ(WriteEncodedProgram(encoded, &streams), PATCH_OK);
    // Freed before reading back, so the rest works from the serialised bytes alone.
    DeleteEncodedProgram(encoded);
    ByteSink serialized;
    EXPECT_TRUE(streams.SerializeTo(&serialized));

    ByteSourceSet sources;
    EXPECT_TRUE(sources.Init(serialized.data(), serialized.size()));
    EncodedProgram* read = nullptr;
    EXPECT_EQ(ReadEncodedProgram(&sources, &read), PATCH_OK);
    ByteSink output;
    if (read) {
        if (ops)
            ops->assign(read->ops().begin(), read->ops().end());
        EXPECT_EQ(AssembleEncodedProgram(read, &output), PATCH_OK);
    } else {
        ADD_FAILURE() << "the encoded program could not be read back";
    }
    DeleteEncodedProgram(read);
    return std::vector<uint8_t>(output.begin(), output.end());
}

void RunExecutableRoundTrip(const std::vector<uint8_t>& image, ExecutableRoundTrip* result)
{
    // A failed ASSERT returns from this function at once, leaving the result fields not yet filled
    // at their defaults.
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
    // Freed before the check below, which may return early.
    DeleteDisassembledProgram(program);
    ASSERT_NE(encoded, nullptr);
    result->assembled = WriteReadAndAssemble(encoded, &result->ops);
}
