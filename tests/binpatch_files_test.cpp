/*
 * Checks checksums, read-only file views and whole-file writes against real files. The file tests
 * each work in a temporary directory of their own, which is deleted when the test returns, so
 * nothing carries over between them. Fixtures are written with a plain stream and not with the
 * writer under test, which keeps a writer error from hiding a mapping error.
 */
#include "crc.h"
#include "mappedfile.h"
#include "writewholefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using binpatch::ComputeCrc32;
using binpatch::MappedFile;
using binpatch::WriteWholeFile;

namespace {

std::string PathIn(const QTemporaryDir& dir, const char* name)
{
    return QDir(dir.path()).filePath(QString::fromUtf8(name)).toStdString();
}

// The stream closes on return, so the contents have left its buffer before a test maps or
// overwrites the file.
void WriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

// Each line of /proc/self/maps describes one mapping of this process. Where that file cannot be
// opened the count is 0.
int CountMappings()
{
    std::ifstream maps("/proc/self/maps");
    int lines = 0;
    std::string line;
    while (std::getline(maps, line))
        ++lines;
    return lines;
}

} // namespace

TEST(BinpatchCrc, KnownValues)
{
    // The expected values are the bitwise complement of the common CRC-32: "123456789" usually
    // gives 0xCBF43926, and its complement is 0x340BC6D9. No input leaves the start value
    // 0xFFFFFFFF, also for a null pointer.
    const struct {
        std::string text;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0x340BC6D9u},
        {"abc", 0xCADBBE3Du},
        {"", 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComputeCrc32(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.crc) << c.text;
    EXPECT_EQ(ComputeCrc32(nullptr, 0), 0xFFFFFFFFu);
}

TEST(BinpatchMappedFile, MapsWholeFileAndChecksReads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = PathIn(dir, "data.bin");
    WriteFile(path, "hello world");

    // A length of 0 asks for the whole file, here 11 bytes, so 10 is the last index that At
    // accepts.
    MappedFile file(path.c_str(), 0, 0);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.Length(), 11u);
    EXPECT_EQ(file.FileSize(), 11u);
    EXPECT_EQ(file[4], 'o');
    EXPECT_EQ(file.At(10), 'd');
    EXPECT_THROW(file.At(11), std::out_of_range);

    // A second Open keeps the existing view.
    const std::string other = PathIn(dir, "other.bin");
    WriteFile(other, "xy");
    EXPECT_FALSE(file.Open(other.c_str(), 0, 0));
    EXPECT_EQ(file.Length(), 11u);
    EXPECT_EQ(file.At(0), 'h');

    file.Close();
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(file.Data(), nullptr);
    EXPECT_EQ(file.FileSize(), 0u);
    // Without a view At reports invalid_argument, while an index past the end of a view gives
    // out_of_range.
    EXPECT_THROW(file.At(0), std::invalid_argument);

    // A length is cut at the end of the file; hints only advise.
    ASSERT_TRUE(file.Open(path.c_str(), 5, MappedFile::kAccessSequential));
    EXPECT_EQ(file.Length(), 5u);
    file.Close();
    ASSERT_TRUE(file.Open(path.c_str(), 100, 77));
    EXPECT_EQ(file.Length(), 11u);
    EXPECT_GT(MappedFile::PageSize(), 0);
}

TEST(BinpatchMappedFile, EmptyAndMissingFilesGiveNoView)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string empty = PathIn(dir, "empty.bin");
    WriteFile(empty, "");
    MappedFile file(empty.c_str());
    EXPECT_FALSE(file.IsValid());
    // The object can be used again after a failed Open.
    const std::string present = PathIn(dir, "present.bin");
    WriteFile(present, "z");
    EXPECT_TRUE(file.Open(present.c_str()));

    MappedFile missing(PathIn(dir, "missing.bin").c_str());
    EXPECT_FALSE(missing.IsValid());
    MappedFile directory(dir.path().toUtf8().constData());
    EXPECT_FALSE(directory.IsValid());
}

TEST(BinpatchMappedFile, CloseReleasesMappingsInFull)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = PathIn(dir, "large.bin");
    WriteFile(path, std::string(4 << 20, 'q'));
    // No Close is called in the loop, so the destructor has to release each view. Views left
    // behind in whole or in part would add far more lines over 50 rounds than the two allowed as
    // slack.
    const int before = CountMappings();
    for (int i = 0; i < 50; ++i) {
        MappedFile file(path.c_str());
        ASSERT_TRUE(file.IsValid());
        EXPECT_EQ(file.Length(), uint64_t(4) << 20);
    }
    EXPECT_LE(CountMappings(), before + 2);
}

TEST(BinpatchWriteWholeFile, WritesCountsAndFailures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = PathIn(dir, "out.bin");
    WriteFile(path, "old contents that are longer");
    // The old file is longer than the new contents, so a write that did not truncate would leave
    // its tail behind "new".
    EXPECT_EQ(WriteWholeFile(path.c_str(), "new", 3), 3u);
    QFile written(QString::fromStdString(path));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("new"));

    const std::string empty = PathIn(dir, "empty.bin");
    // 0 is the full count for an empty write and also the result of a failed one, so only the
    // file's existence tells the two apart.
    EXPECT_EQ(WriteWholeFile(empty.c_str(), nullptr, 0), 0u);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(empty)));
    EXPECT_EQ(QFileInfo(QString::fromStdString(empty)).size(), 0);

    const std::string nowhere = PathIn(dir, "no/such/dir.bin");
    EXPECT_EQ(WriteWholeFile(nowhere.c_str(), "x", 1), 0u);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(nowhere)));
}

TEST(BinpatchWriteWholeFile, FullDiskIsNotSuccess)
{
    if (!QFile::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Small writes are buffered and only fail when the file is closed.
    const std::vector<uint8_t> small(100, 1);
    // Every write to /dev/full fails for lack of space. Only the full count means success, so a
    // different count is all that is asked for.
    EXPECT_NE(WriteWholeFile("/dev/full", small.data(), small.size()), small.size());
    const std::vector<uint8_t> large(1 << 20, 2);
    EXPECT_NE(WriteWholeFile("/dev/full", large.data(), large.size()), large.size());
}
