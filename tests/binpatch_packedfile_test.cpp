/*
 * Builds packed containers, some byte by byte and some through the packing functions, then unpacks
 * them from a temporary directory and checks the return value, the output file and the captured
 * log. A container is four magic bytes, a CRC as a varint, a directive and an LZMA2 block, which
 * itself starts with a property byte and a varint size. Hand-written byte arrays fix the format
 * independently of the packer, while the round trip shows that packer and unpacker agree. The
 * failure cases check that whatever was at the output path survives and which message is logged;
 * the last two tests also list the directory to find leftover temporary files.
 */
#include "crc.h"
#include "lzmaioout.h"
#include "mappedfile.h"
#include "packedfile.h"
#include "packfile.h"
#include "writewholefile.h"
#include "support/bytes.h"
#include "support/logcapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using binpatch::ByteSink;
using binpatch::UnpackPackedFile;

// Passed where the size limit is not what is being tested, so that a refusal has to come from
// something else.
constexpr uint64_t kAnySize = binpatch::kPackedFileSizeMax;

namespace {

std::string PathIn(const QTemporaryDir& dir, const char* name)
{
    return QDir(dir.path()).filePath(QString::fromUtf8(name)).toStdString();
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
// calling test runs on. Opening with WriteOnly truncates, so earlier content of the path is gone.
void WriteBytes(const std::string& path, const Bytes& bytes)
{
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

// A file that cannot be opened reads as "<missing>", so comparing with an empty array tells an
// empty file from an absent one.
QByteArray ReadAll(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Magic E9 AE A8 3F, then the CRC of "abc" (0xCADBBE3D), then the directive.
const Bytes kMagic = {0xE9, 0xAE, 0xA8, 0x3F};
// The varint puts the low seven bits first, with the top bit set on each byte but the last:
// 0xCADBBE3D starts with 0x3D, stored as 0xBD, and ends with its top four bits, 0x0C.
const Bytes kAbcCrc = {0xBD, 0xFC, 0xEE, 0xD6, 0x0C};
// Property byte, size 3, one uncompressed LZMA2 chunk "abc", end marker.
const Bytes kAbcBlock = {0x1C, 0x03, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00};

} // namespace

TEST(BinpatchPackedFile, HandMadeContainerUnpacks)
{
    ByteSink crc;
    // Ties the hand-written CRC bytes to the real varint writer, so the tables below cannot drift
    // from the encoding.
    ASSERT_TRUE(crc.WriteVarint32(0xCADBBE3Du));
    ASSERT_EQ(Contents(crc), kAbcCrc);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string packed = PathIn(dir, "abc.lzma");
    const std::string output = PathIn(dir, "abc.txt");
    // Bytes after the block are ignored.
    WriteBytes(packed, Concat(Concat(Concat(kMagic, kAbcCrc), {0x01}), Concat(kAbcBlock, {'j', 'u', 'n', 'k'})));
    LogCapture log;
    ASSERT_TRUE(UnpackPackedFile(packed.c_str(), output.c_str(), kAnySize));
    EXPECT_EQ(ReadAll(output), QByteArray("abc"));
    EXPECT_TRUE(log.messages.empty());

    // An empty block with the CRC of no bytes gives an empty file.
    WriteBytes(packed, Concat(kMagic, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x1C, 0x00, 0x00}));
    // The output still holds "abc" from the first unpack, so reading it as empty also shows that
    // the old content was replaced.
    ASSERT_TRUE(UnpackPackedFile(packed.c_str(), output.c_str(), kAnySize));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(output)));
    EXPECT_EQ(ReadAll(output), QByteArray());
}

TEST(BinpatchPackedFile, FailuresLeaveExistingOutputUntouched)
{
    const Bytes header = Concat(kMagic, kAbcCrc);
    const struct {
        const char* name;
        Bytes file;
        // The last message logged, not necessarily the only one.
        const char* message;
    } cases[] = {
        {"empty file", {}, "could not open lzma file"},
        {"short header", Concat(kMagic, {0xBD, 0xFC}), "could not read lzma header"},
        {"no directive", header, "could not read lzma header"},
        {"wrong magic", Concat(Concat({0xE9, 0xAE, 0xA8, 0x3E}, kAbcCrc), Concat({0x01}, kAbcBlock)), "not lzma file"},
        {"directive 0", Concat(Concat(header, {0x00}), kAbcBlock), "Unknown preprocessing dirrective"},
        {"directive 3", Concat(Concat(header, {0x03}), kAbcBlock), "Unknown preprocessing dirrective"},
        {"directive 2 without a set", Concat(Concat(header, {0x02}), kAbcBlock), "could not init dif_and_dis set"},
        {"broken block", Concat(header, {0x01, 0x1C, 0x03, 0x01, 0x00, 0x02, 'a'}), "could not decompress file"},
        // The standard CRC-32 of "abc" (0x352441C2) instead of its complement.
        {"standard crc", Concat(Concat(Concat(kMagic, {0xC2, 0x83, 0x91, 0xA9, 0x03}), {0x01}), kAbcBlock),
         "crc mismatch"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string packed = PathIn(dir, "in.lzma");
    const std::string output = PathIn(dir, "out.txt");
    for (const auto& c : cases) {
        // Seeded anew for each case, so an output damaged by one case cannot affect the next.
        WriteBytes(output, {'o', 'l', 'd'});
        WriteBytes(packed, c.file);
        LogCapture log;
        EXPECT_FALSE(UnpackPackedFile(packed.c_str(), output.c_str(), kAnySize)) << c.name;
        EXPECT_EQ(ReadAll(output), QByteArray("old")) << c.name;
        ASSERT_FALSE(log.messages.empty()) << c.name;
        EXPECT_EQ(log.messages.back(), c.message) << c.name;
    }

    // A missing input gives the same message as the empty file in the table.
    LogCapture log;
    EXPECT_FALSE(UnpackPackedFile(PathIn(dir, "missing.lzma").c_str(), output.c_str(), kAnySize));
    EXPECT_TRUE(log.Contains("could not open lzma file"));
}

TEST(BinpatchPackedFile, PlainPackingRoundTrips)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string input = PathIn(dir, "input.bin");
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 7919u) >> (i % 5));
    WriteBytes(input, data);

    binpatch::MappedFile mapped(input.c_str(), 0, 0);
    ASSERT_TRUE(mapped.IsValid());
    // The CRC has to be the variant the unpacker computes, the complement of the standard one;
    // otherwise the round trip below would end in "crc mismatch".
    const uint32_t crc = binpatch::ComputeCrc32(mapped.Data(), mapped.Length());
    ByteSink out;
    ASSERT_TRUE(binpatch::PackFilePlain(mapped, out, crc));
    // Guards the four-byte slice taken on the next line.
    ASSERT_GT(out.size(), 4u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), kMagic);

    ByteSink header;
    ASSERT_TRUE(binpatch::WritePackedHeader(&header, 0xCADBBE3Du));
    EXPECT_EQ(Contents(header), Concat(kMagic, kAbcCrc));

    const std::string packed = PathIn(dir, "input.lzma");
    ASSERT_EQ(binpatch::WriteWholeFile(packed.c_str(), out.data(), out.size()), out.size());
    const std::string output = PathIn(dir, "output.bin");
    ASSERT_TRUE(UnpackPackedFile(packed.c_str(), output.c_str(), kAnySize));
    const QByteArray rebuilt = ReadAll(output);
    EXPECT_EQ(Bytes(rebuilt.begin(), rebuilt.end()), data);

    LogCapture log;
    // The directory "no/dir" does not exist, so the container that just unpacked now fails only at
    // writing the output.
    EXPECT_FALSE(UnpackPackedFile(packed.c_str(), PathIn(dir, "no/dir/out.bin").c_str(), kAnySize));
    EXPECT_TRUE(log.Contains("could not write output file"));
}

namespace {

// A plain container of real LZMA2 data.
Bytes PlainContainer(const Bytes& content)
{
    // EXPECT is used because ASSERT cannot return from a function with a result. WritePackedHeader
    // writes only the magic and the CRC, so the directive has to be added before the block.
    ByteSink out;
    EXPECT_TRUE(binpatch::WritePackedHeader(&out, binpatch::ComputeCrc32(content.data(), content.size())));
    EXPECT_TRUE(out.WriteVarint32(binpatch::kDirectivePlain));
    EXPECT_TRUE(binpatch::WriteLzma2Block(content.data(), content.size(), &out));
    return Contents(out);
}

// Hidden files are included so that a leftover temporary file with a dot name would show up;
// sorting by name allows comparison with a fixed list.
QStringList FilesIn(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

// 8 MiB of zeros pack into a few KiB; a caller's limit below that refuses
// the container before anything is decoded, and no temporary file remains.
TEST(BinpatchPackedFile, UnpackKeepsToTheCallersSizeLimit)
{
    const Bytes content(8u << 20, 0);
    const Bytes container = PlainContainer(content);
    // The container is smaller than the 64 KiB limit below, yet that limit must refuse it: the
    // limit applies to the unpacked size.
    ASSERT_LT(container.size(), 4096u);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string packed = PathIn(dir, "in.lzma");
    const std::string output = PathIn(dir, "out.bin");
    WriteBytes(packed, container);
    const struct {
        uint64_t limit;
        // The limit is inclusive: 8388607 is refused, 8388608 is accepted.
        bool ok;
    } cases[] = {{0, false}, {64 * 1024, false}, {content.size() - 1, false}, {content.size(), true}};
    for (const auto& c : cases) {
        WriteBytes(output, {'o', 'l', 'd'});
        LogCapture log;
        EXPECT_EQ(UnpackPackedFile(packed.c_str(), output.c_str(), c.limit), c.ok) << c.limit;
        EXPECT_EQ(FilesIn(dir), QStringList({"in.lzma", "out.bin"})) << c.limit;
        if (c.ok) {
            EXPECT_EQ(ReadAll(output), QByteArray(int(content.size()), '\0'));
            continue;
        }
        EXPECT_EQ(ReadAll(output), QByteArray("old")) << c.limit;
        EXPECT_TRUE(log.Contains("LZMA2 unpack size 8388608 exceeds the limit of " + std::to_string(c.limit) +
                                 " bytes"));
        // The decoder's specific message comes first and the general one from the unpacker last.
        EXPECT_EQ(log.messages.back(), "could not decompress file");
    }
}

// A container that declares a small size but whose stream holds more: the
// output never grows past the declared size, and the bytes decoded before
// the failure never reach the output path.
TEST(BinpatchPackedFile, StreamLongerThanDeclaredFailsWithoutOutput)
{
    Bytes content(3u << 19);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    Bytes container = PlainContainer(content);
    // The size field follows the container header and the property byte;
    // 1.5 MiB and 1 MiB both take three bytes.
    ByteSink header;
    // The header is rebuilt to measure it, since the length of the CRC varint depends on its
    // value.
    ASSERT_TRUE(binpatch::WritePackedHeader(&header, binpatch::ComputeCrc32(content.data(), content.size())));
    ASSERT_TRUE(header.WriteVarint32(binpatch::kDirectivePlain));
    ByteSink size;
    ASSERT_TRUE(size.WriteVarint32(1u << 20));
    // A size field of another length would overwrite part of the first chunk or leave an old size
    // byte behind.
    ASSERT_EQ(size.size(), 3u);
    const size_t sizeAt = header.size() + 1;
    std::copy(size.begin(), size.end(), container.begin() + long(sizeAt));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string packed = PathIn(dir, "in.lzma");
    const std::string output = PathIn(dir, "out.bin");
    WriteBytes(packed, container);
    LogCapture log;
    // The 2 MiB limit is above both the declared 1 MiB and the real 1.5 MiB, so the failure comes
    // from decoding and not from the limit.
    EXPECT_FALSE(UnpackPackedFile(packed.c_str(), output.c_str(), 2u << 20));
    EXPECT_TRUE(log.Contains("Error uncompressing data 1"));
    // No output was created beforehand, so the input alone must remain: neither a partial output
    // nor a temporary file.
    EXPECT_EQ(FilesIn(dir), QStringList({"in.lzma"}));
}
