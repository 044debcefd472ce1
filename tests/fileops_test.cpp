// Copy and unpack tasks: real files in a temporary folder, real gzip data.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <memory>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "filecopytaskspecification.h"
#include "fileunpackfunc_zip.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "packedfile.h"
#include "rollbackdatalist.h"
#include "support/opensslhelper.h"
#include "support/packedfixture.h"
#include "support/waitfor.h"

using namespace testsupport;

namespace {

// The largest size the packed format allows, for the tests in which the size limit must not be
// what decides the result.
constexpr quint64 kAnySize = binpatch::kPackedFileSizeMax;

class FileOpsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The line has 48 bytes, so the content is 48,000 bytes long.
        content = QByteArray("one line of a file that is longer than a buffer\n").repeated(1000);
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Runs the task to its end; returns its state and collects its messages.
    int run(TaskSpecification* task, QStringList* lines = nullptr)
    {
        // The spy has to be connected before execute(), or messages sent during the start would be
        // missed.
        QSignalSpy messages(task, &TaskSpecification::message);
        task->execute();
        // A fatal assertion cannot be used in a function that returns a value. A timeout is
        // therefore recorded as a failure and the state reached so far is still returned.
        EXPECT_TRUE(waitFor([&] { return task->hasEnded(); }));
        if (lines)
            for (const QList<QVariant>& args : messages)
                lines->append(args.at(0).toString());
        return task->m_state;
    }

    // Each test gets its own fixture object and so its own folder, which is deleted together with
    // the fixture.
    QTemporaryDir dir;
    QByteArray content;
};

TEST_F(FileOpsTest, CopyRecordsCreatedFile)
{
    ASSERT_TRUE(writeAll(path("src"), content));
    RollbackDataList rollback;
    FileCopyTaskSpecification task(&rollback, path("src"), path("dst"), nullptr, 1.0);
    EXPECT_EQ(run(&task), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readAll(path("dst")), content);
    ASSERT_EQ(rollback.size(), 1);
    EXPECT_EQ(rollback.records().at(0).op, int(RollbackData::FILE_CREATE));
    EXPECT_EQ(rollback.records().at(0).path, path("dst"));
}

// The failure has to come with exactly one message, the old bytes must stay, and no record may be
// made: a FILE_CREATE record would claim a file that this task did not create.
TEST_F(FileOpsTest, CopyOntoExistingFileFailsAndLeavesIt)
{
    ASSERT_TRUE(writeAll(path("src"), content));
    ASSERT_TRUE(writeAll(path("dst"), "keep me"));
    RollbackDataList rollback;
    FileCopyTaskSpecification task(&rollback, path("src"), path("dst"), nullptr, 1.0);
    QStringList lines;
    EXPECT_EQ(run(&task, &lines), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(lines, QStringList{QString("Could not copy '%1' to '%2'").arg(path("src"), path("dst"))});
    EXPECT_EQ(readAll(path("dst")), QByteArray("keep me"));
    EXPECT_TRUE(rollback.isEmpty());
}

TEST_F(FileOpsTest, GzipUnpacks)
{
    // The second round unpacks a gzip file with no content. It must still create an output file,
    // which is why existence is checked apart from the bytes.
    for (const QByteArray& data : {content, QByteArray()}) {
        ASSERT_TRUE(writeAll(path("in.gz"), makeGzipFile(data)));
        QFile::remove(path("out"));
        FileUnpackTaskSpecification_zip task(nullptr, path("in.gz"), path("out"), nullptr, 0.8);
        EXPECT_EQ(run(&task), TaskSpecification::TASK_FINISHED);
        EXPECT_TRUE(QFile::exists(path("out")));
        EXPECT_EQ(readAll(path("out")), data);
    }
}

// zlib's reader hands data without a gzip header through unchanged, so a plain file given to this
// task comes out as a copy and counts as a success.
TEST_F(FileOpsTest, PlainDataPassesThroughGzipReader)
{
    ASSERT_TRUE(writeAll(path("plain"), content));
    FileUnpackTaskSpecification_zip task(nullptr, path("plain"), path("out"), nullptr, 0.8);
    EXPECT_EQ(run(&task), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readAll(path("out")), content);
}

// Truncated or damaged gzip data: zlib reports the first only through gzerror
// after a read of zero bytes. Each fails and leaves no output file.
TEST_F(FileOpsTest, BrokenGzipFailsAndLeavesNoOutput)
{
    const QByteArray gz = makeGzipFile(content);
    QByteArray corrupt = gz;
    // The XOR flips four bits of the middle byte, so the byte is sure to differ from the original.
    corrupt[gz.size() / 2] = char(corrupt[gz.size() / 2] ^ 0x55);
    struct Case { const char* name; QByteArray data; };
    // A gzip file ends with 8 bytes holding the checksum and length, and its fixed header takes
    // 10. The first case thus keeps all compressed data but loses the check values, and the third
    // has no compressed data at all.
    const Case cases[] = {
        {"trailer cut", gz.left(gz.size() - 8)},
        {"cut in the middle", gz.left(gz.size() / 2)},
        {"header only", gz.left(10)},
        {"damaged body", corrupt},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(writeAll(path("in.gz"), c.data));
        RollbackDataList rollback;
        FileUnpackTaskSpecification_zip task(&rollback, path("in.gz"), path("out"), nullptr, 0.8);
        QStringList lines;
        EXPECT_EQ(run(&task, &lines), TaskSpecification::TASK_FAILED) << c.name;
        EXPECT_EQ(lines, QStringList{QString("Could not unzip '%1' to '%2'").arg(path("in.gz"), path("out"))})
            << c.name;
        // This also prepares the next case, since the output is not removed between rounds.
        EXPECT_FALSE(QFile::exists(path("out"))) << c.name;
        EXPECT_TRUE(rollback.isEmpty());
    }
}

TEST_F(FileOpsTest, MissingGzipSourceLeavesNoOutput)
{
    // The job is run directly on the test's thread, without a task, so its return value can be
    // checked at once.
    FileUnpackFunc_Zip func(path("missing.gz"), path("out"));
    EXPECT_FALSE(func.run());
    EXPECT_FALSE(QFile::exists(path("out")));
}

// The output's write error shows only when the file is flushed at its close
// (the data fits the file's buffer): a full device must fail the unpack.
TEST_F(FileOpsTest, GzipWriteErrorAtCloseFails)
{
    if (!QFile::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(writeAll(path("in.gz"), makeGzipFile("short text")));
    // Writes to /dev/full fail with "no space left". The link at the output path leads the job's
    // writes there, and cleaning up must remove the link, not what it points to.
    ASSERT_TRUE(QFile::link("/dev/full", path("out")));
    FileUnpackFunc_Zip func(path("in.gz"), path("out"));
    EXPECT_FALSE(func.run());
    // The link (our output path) is gone; the device is untouched.
    EXPECT_FALSE(QFileInfo(path("out")).isSymLink());
    EXPECT_TRUE(QFile::exists("/dev/full"));
}

TEST_F(FileOpsTest, Lzma2Unpacks)
{
    ASSERT_TRUE(writeAll(path("in._lzma2_"), makePackedFile(content)));
    RollbackDataList rollback;
    FileUnpackTaskSpecification_lzma2 task(&rollback, path("in._lzma2_"), path("out"), kAnySize,
                                           nullptr, 1.0);
    EXPECT_EQ(run(&task), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readAll(path("out")), content);
    EXPECT_EQ(rollback.size(), 1);
}

TEST_F(FileOpsTest, BrokenLzma2FailsAndLeavesNoOutput)
{
    const QByteArray packed = makePackedFile(content);
    QByteArray wrongCrc = packed;
    wrongCrc[5] = char(wrongCrc[5] ^ 0x01); // inside the CRC varint
    // The cases are a file cut in half, a changed checksum, data that is not in the packed format,
    // and an empty file.
    const QByteArray cases[] = {packed.left(packed.size() / 2), wrongCrc, QByteArray("not packed"),
                                QByteArray()};
    for (const QByteArray& data : cases) {
        ASSERT_TRUE(writeAll(path("in._lzma2_"), data));
        FileUnpackTaskSpecification_lzma2 task(nullptr, path("in._lzma2_"), path("out"), kAnySize,
                                           nullptr, 1.0);
        QStringList lines;
        EXPECT_EQ(run(&task, &lines), TaskSpecification::TASK_FAILED);
        EXPECT_EQ(lines, QStringList{QString("Could not unpack '%1' to '%2'").arg(path("in._lzma2_"), path("out"))});
        EXPECT_FALSE(QFile::exists(path("out")));
    }
}

// The bound is the unpacked size: a file of exactly that size unpacks, one
// byte more fails before decoding and leaves nothing behind.
TEST_F(FileOpsTest, UnpackKeepsToItsSizeLimit)
{
    // With 48,000 bytes of content, a limit of 47,999 must fail and one of 48,000 must succeed,
    // for both formats.
    const quint64 size = quint64(content.size());
    for (const bool lzma2 : {true, false}) {
        const QString in = lzma2 ? "in._lzma2_" : "in.gz";
        ASSERT_TRUE(writeAll(path(in), lzma2 ? makePackedFile(content) : makeGzipFile(content)));
        // Returns a new task that the caller owns; both callers put it into a unique_ptr at once.
        const auto unpack = [&](quint64 limit) -> TaskSpecification* {
            if (lzma2)
                return new FileUnpackTaskSpecification_lzma2(nullptr, path(in), path("out"), limit, nullptr, 1.0);
            return new FileUnpackTaskSpecification_zip(nullptr, path(in), path("out"), limit, nullptr, 1.0);
        };
        std::unique_ptr<TaskSpecification> tooSmall(unpack(size - 1));
        EXPECT_EQ(run(tooSmall.get()), TaskSpecification::TASK_FAILED) << lzma2;
        EXPECT_FALSE(QFile::exists(path("out")));
        // Only the input may be left in the folder, so a partial file under some other name would
        // be noticed too.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{in});

        std::unique_ptr<TaskSpecification> exact(unpack(size));
        EXPECT_EQ(run(exact.get()), TaskSpecification::TASK_FINISHED) << lzma2;
        EXPECT_EQ(readAll(path("out")), content);
        // Both files are removed so that the listing in the next round holds only that format's
        // own input.
        QFile::remove(path("out"));
        QFile::remove(path(in));
    }
}

// Where the other failure tests expect no output, here a file stood at the output path beforehand.
// Cleaning up after the failure must not delete or change it.
TEST_F(FileOpsTest, FailedLzma2UnpackLeavesExistingOutputAlone)
{
    ASSERT_TRUE(writeAll(path("in._lzma2_"), "not packed"));
    ASSERT_TRUE(writeAll(path("out"), "earlier file"));
    FileUnpackTaskSpecification_lzma2 task(nullptr, path("in._lzma2_"), path("out"), kAnySize,
                                           nullptr, 1.0);
    EXPECT_EQ(run(&task), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(readAll(path("out")), QByteArray("earlier file"));
}

} // namespace
