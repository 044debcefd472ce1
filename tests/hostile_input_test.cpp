// Small inputs built to make the patch engine decode or build far more than
// its caller allows: LZMA2 blocks of a gigabyte of zeros inside diffs,
// containers and patch bodies, and element lists that repeat one region. Each
// must end with a failure status, write nothing, and stay within a small
// memory bound (the process's peak resident size, taken generously).
#include "binarydiff.h"
#include "crc.h"
#include "encoded_program.h"
#include "ensemble_patch.h"
#include "executablekind.h"
#include "lzmaioout.h"
#include "packedfile.h"
#include "streams.h"
#include "support/bytes.h"
#include "support/executableroundtrip.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <lzma.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

// The unverified product ini may unpack to this much.
constexpr uint64_t kIniLimit = 16u << 20;
// What a case may add to the process's peak resident size: far below the
// gigabytes the inputs ask for, far above what refusing them takes.
constexpr uint64_t kMemoryBound = 192u << 20;
// Chunks of zeros that make a block decode to about a gigabyte.
constexpr uint32_t kGigabyteChunks = 512;

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Varint(uint32_t value)
{
    ByteSink sink;
    EXPECT_TRUE(sink.WriteVarint32(value));
    return Contents(sink);
}

Bytes Block(const Bytes& bytes)
{
    ByteSink out;
    EXPECT_TRUE(WriteLzma2Block(bytes.data(), bytes.size(), &out));
    return Contents(out);
}

// Raw LZMA2 stream of liblzma's fastest preset over count zero bytes.
Bytes RawZeros(uint64_t count, uint8_t* property)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 0))
        throw std::runtime_error("lzma preset");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_encode(&filters[0], property) != LZMA_OK)
        throw std::runtime_error("lzma properties");
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
        throw std::runtime_error("lzma encoder");
    const std::vector<uint8_t> zeros(1 << 16);
    std::vector<uint8_t> chunk(1 << 16);
    Bytes out;
    uint64_t left = count;
    lzma_ret ret = LZMA_OK;
    do {
        if (strm.avail_in == 0 && left != 0) {
            strm.next_in = zeros.data();
            strm.avail_in = left < zeros.size() ? size_t(left) : zeros.size();
            left -= strm.avail_in;
        }
        strm.next_out = chunk.data();
        strm.avail_out = chunk.size();
        ret = lzma_code(&strm, left == 0 && strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - strm.avail_out));
    } while (ret == LZMA_OK);
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END)
        throw std::runtime_error("lzma encode");
    return out;
}

// One chunk of a raw LZMA2 stream: where it starts, how long it is and how
// many bytes it decodes to.
struct Chunk {
    size_t at;
    size_t length;
    uint64_t unpacked;
};

std::vector<Chunk> Chunks(const Bytes& stream)
{
    std::vector<Chunk> chunks;
    size_t at = 0;
    while (at < stream.size() && stream[at] != 0) {
        const uint8_t control = stream[at];
        if (control < 0x80)
            throw std::runtime_error("an uncompressed chunk in a run of zeros");
        const size_t header = control >= 0xC0 ? 6 : 5;
        const uint64_t unpacked = ((uint64_t(control & 0x1F) << 16) | (uint64_t(stream[at + 1]) << 8) | stream[at + 2]) + 1;
        const size_t packed = ((size_t(stream[at + 3]) << 8) | stream[at + 4]) + 1;
        chunks.push_back({at, header + packed, unpacked});
        at += header + packed;
    }
    return chunks;
}

// An LZMA2 block that decodes to about 2 MiB of zeros per chunk, with a few
// hundred bytes per chunk: liblzma's first chunk of a run of zeros, then its
// steady chunk (which continues the coder state and leaves it as it found it)
// repeated. *size receives the number of zeros it decodes to.
Bytes ZerosBlock(uint32_t count, uint64_t* size = nullptr)
{
    uint8_t property = 0;
    const Bytes stream = RawZeros(6u << 20, &property);
    const std::vector<Chunk> chunks = Chunks(stream);
    if (chunks.size() < 3)
        throw std::runtime_error("too few chunks");
    const Chunk& first = chunks[0];
    const Chunk& steady = chunks[1];
    if (!std::equal(stream.begin() + steady.at, stream.begin() + steady.at + steady.length,
                    stream.begin() + chunks[2].at))
        throw std::runtime_error("the chunks of zeros differ");
    const uint64_t total = first.unpacked + uint64_t(count - 1) * steady.unpacked;
    Bytes block = Bytes{property} + Varint(uint32_t(total));
    block.insert(block.end(), stream.begin() + first.at, stream.begin() + first.at + first.length);
    for (uint32_t i = 1; i < count; ++i)
        block.insert(block.end(), stream.begin() + steady.at, stream.begin() + steady.at + steady.length);
    block.push_back(0);
    if (size)
        *size = total;
    return block;
}

// A control area of one run that takes extra bytes only.
Bytes ExtraRun(uint32_t count)
{
    ByteSink control;
    EXPECT_TRUE(control.WriteVarint32Signed(0) && control.WriteVarint32Signed(int32_t(count)) &&
                control.WriteVarint32Signed(0));
    return Contents(control);
}

// A method-1 diff of newSize bytes with the given blocks for its areas.
Bytes ThreeBlockDiff(uint32_t newSize, const Bytes& control, const Bytes& diff, const Bytes& extra)
{
    return Bytes{kDiffThreeLzma2Blocks} + Varint(newSize) + control + diff + extra;
}

// A method-2 diff of newSize bytes whose body block is body.
Bytes OneBlockDiff(uint32_t newSize, const Bytes& body)
{
    return Bytes{kDiffOneLzma2Block} + Varint(newSize) + body;
}

Bytes Serialised(ByteSinkSet* set)
{
    ByteSink out;
    EXPECT_TRUE(set->SerializeTo(&out));
    return Contents(out);
}

Bytes SetOf(const std::vector<Bytes>& streams)
{
    ByteSinkSet set;
    set.SetCount(streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
    return Serialised(&set);
}

// A preprocessed container of one empty program and the diff.
Bytes PreprocessedContainer(const Bytes& diff)
{
    EncodedProgram program;
    ByteSinkSet programStreams;
    EXPECT_EQ(WriteEncodedProgram(&program, &programStreams), PATCH_OK);
    return Varint(kPackedFileMagic) + Varint(0) + Varint(kDirectiveDisAndDiff) +
           Block(SetOf({Serialised(&programStreams), diff}));
}

Bytes EnsemblePatch(const Bytes& old, const Bytes& body)
{
    return Varint(kEnsemblePatchMagic) + Varint(kEnsemblePatchVersion) + Varint(ComputeCrc32(old.data(), old.size())) +
           Varint(0) + Varint(uint32_t(old.size())) + body;
}

// The serialised ten-stream set without nested sets.
Bytes EmptySet()
{
    ByteSinkSet set;
    return Serialised(&set);
}

Bytes PlainDiff(const Bytes& from, const Bytes& to)
{
    ByteSource old(from.data(), from.size());
    ByteSource target(to.data(), to.size());
    ByteSink diff;
    EXPECT_TRUE(CreateBinaryDiff(&old, &target, &diff, false, kDiffUncompressed));
    return Contents(diff);
}

// Element descriptions: count kinds, then the (offset, length) pairs.
Bytes Descriptions(const std::vector<std::pair<uint32_t, uint32_t>>& elements)
{
    ByteSink out;
    EXPECT_TRUE(out.WriteVarint32(uint32_t(elements.size())));
    for (size_t i = 0; i < elements.size(); ++i)
        EXPECT_TRUE(out.WriteVarint32(EXE_ELF_32_X86));
    for (const auto& element : elements)
        EXPECT_TRUE(out.WriteVarint32(element.first) && out.WriteVarint32(element.second));
    return Contents(out);
}

uint64_t PeakResidentBytes()
{
    struct rusage usage;
    EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    return uint64_t(usage.ru_maxrss) * 1024;
}

struct Case {
    const char* name;
    // Runs the input through the engine; true when the engine refused it
    // with the expected status and wrote nothing.
    std::function<bool()> refused;
};

} // namespace

TEST(HostileInput, EveryInputEndsWithAStatusWithinASmallMemoryBound)
{
    LogCapture log;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto path = [&](const char* name) { return QDir(dir.path()).filePath(name).toStdString(); };
    auto write = [&](const char* name, const Bytes& bytes) {
        QFile file(QString::fromStdString(path(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())), qint64(bytes.size()));
    };
    auto exists = [&](const char* name) { return QFile::exists(QString::fromStdString(path(name))); };

    const Bytes zeros = ZerosBlock(kGigabyteChunks);
    const Bytes old = ReadTestFile(std::string(QM7_ELF_FIXTURE_DIR) + "/i386_exe");
    ASSERT_FALSE(old.empty());
    write("old", old);
    const Bytes empty = EmptySet();
    const Bytes same = PlainDiff(empty, empty);
    const Bytes target = {'n', 'e', 'w'};
    const Bytes final = PlainDiff(old, target);

    auto unpack = [&](const Bytes& container) {
        write("packed", container);
        return !UnpackPackedFile(path("packed").c_str(), path("unpacked").c_str(), kIniLimit) && !exists("unpacked");
    };
    auto ensemble = [&](const std::vector<Bytes>& streams, PatchStatus expected) {
        write("patch", EnsemblePatch(old, Block(SetOf(streams))));
        const PatchStatus status =
            ApplyEnsemblePatchFiles(path("old").c_str(), path("patch").c_str(), path("new").c_str(), kIniLimit);
        EXPECT_EQ(status, expected);
        return status == expected && !exists("new");
    };
    auto repeated = [&](uint32_t count, uint32_t length) {
        return std::vector<std::pair<uint32_t, uint32_t>>(count, {0, length});
    };
    const uint32_t oldLength = uint32_t(old.size());

    const Case cases[] = {
        {"container: method-1 diff of 16 bytes with a gigabyte in its diff and extra areas",
         [&] { return unpack(PreprocessedContainer(ThreeBlockDiff(16, Block(ExtraRun(16)), zeros, zeros))); }},
        {"container: method-1 diff with a gigabyte control area",
         [&] { return unpack(PreprocessedContainer(ThreeBlockDiff(16, zeros, Block({}), Block(Bytes(16, 'x'))))); }},
        {"container: method-2 diff whose body is a gigabyte",
         [&] { return unpack(PreprocessedContainer(OneBlockDiff(16, zeros))); }},
        {"container: body of a gigabyte",
         [&] { return unpack(Varint(kPackedFileMagic) + Varint(0) + Varint(kDirectiveDisAndDiff) + zeros); }},
        {"binary diff: method 1 with a gigabyte extra area for 16 bytes",
         [&] {
             const Bytes diff = ThreeBlockDiff(16, Block(ExtraRun(16)), Block({}), zeros);
             ByteSource from(old.data(), old.size());
             ByteSource source(diff.data(), diff.size());
             ByteSink out;
             return !ApplyBinaryDiff(&from, &source, &out, false, kIniLimit) && out.empty();
         }},
        {"ensemble: 50,000 elements over the same executable",
         [&] { return ensemble({Descriptions(repeated(50000, oldLength)), same, same, final}, PATCH_BAD_BASE_RANGE); }},
        {"ensemble: 680,000 elements over the same executable",
         [&] { return ensemble({Descriptions(repeated(680000, oldLength)), same, same, final}, PATCH_BAD_BASE_RANGE); }},
        {"ensemble: elements sharing one byte",
         [&] {
             return ensemble({Descriptions({{0, oldLength / 2 + 1}, {oldLength / 2, oldLength / 2}}), same, same, final},
                             PATCH_BAD_BASE_RANGE);
         }},
        {"ensemble: body of a gigabyte",
         [&] {
             write("patch", EnsemblePatch(old, zeros));
             return ApplyEnsemblePatchFiles(path("old").c_str(), path("patch").c_str(), path("new").c_str(),
                                            kIniLimit) == PATCH_STREAM_ERROR &&
                    !exists("new");
         }},
        {"ensemble: parameter correction of method 1 with a gigabyte diff area",
         [&] {
             return ensemble({{0}, ThreeBlockDiff(uint32_t(empty.size()), Block({}), zeros, Block(empty)), same, final},
                             PATCH_FAILED);
         }},
        {"ensemble: element correction of method 2 with a gigabyte body",
         [&] { return ensemble({{0}, same, OneBlockDiff(uint32_t(empty.size()), zeros), final}, PATCH_FAILED); }},
        {"ensemble: final diff of 3 bytes with a gigabyte extra area",
         [&] { return ensemble({{0}, same, same, ThreeBlockDiff(3, Block(ExtraRun(3)), Block({}), zeros)}, PATCH_FAILED); }},
        {"ensemble: final diff declaring more than the limit",
         [&] {
             const Bytes diff = Bytes{kDiffUncompressed} + Varint(uint32_t(kIniLimit + 1)) + Varint(0) + Varint(0) +
                                Varint(0);
             return ensemble({{0}, same, same, diff}, PATCH_FAILED);
         }},
    };

    const uint64_t before = PeakResidentBytes();
    for (const Case& c : cases) {
        EXPECT_TRUE(c.refused()) << c.name;
        EXPECT_LE(PeakResidentBytes(), before + kMemoryBound) << c.name;
    }
}

// The gigabyte block of the table really is one: a small count of its chunks
// decodes to exactly the zeros it declares.
TEST(HostileInput, ZerosBlockDecodesToWhatItDeclares)
{
    uint64_t size = 0;
    const Bytes block = ZerosBlock(4, &size);
    ByteSource in(block.data(), block.size());
    ByteSink out;
    ASSERT_TRUE(ReadLzma2Block(&in, &out));
    EXPECT_EQ(out.size(), size);
    EXPECT_GT(size, 6u << 20);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), int64_t(size));
}

// Sizes that do not fit the formats' 32-bit fields fail the write instead of
// ending the process: a block of 4 GiB is refused before its bytes are read.
TEST(HostileInput, SizesBeyondThirtyTwoBitsFailTheWrite)
{
    LogCapture log;
    const uint8_t byte = 0;
    ByteSink out;
    EXPECT_FALSE(WriteLzma2Block(&byte, uint64_t(1) << 32, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.Contains("LZMA2 block of 4294967296 bytes is too large"));

    ByteSink sink;
    EXPECT_TRUE(sink.WriteBoundedSizeVarint32(0xFFFFFFFFu));
    const Bytes written = Contents(sink);
    EXPECT_FALSE(sink.WriteBoundedSizeVarint32(uint64_t(1) << 32));
    EXPECT_EQ(Contents(sink), written);
}

// A write that cannot open an existing output removes nothing: the file is
// read-only, and a running program so that not even root may write it.
TEST(HostileInput, FailedWriteLeavesAnExistingOutput)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = QDir(dir.path()).filePath("busy");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0555), 0);
    QProcess running;
    running.start(program, {QStringLiteral("30")});
    ASSERT_TRUE(running.waitForStarted());

    const Bytes old = {'o', 'l', 'd'};
    const Bytes target = {'n', 'e', 'w'};
    const Bytes empty = EmptySet();
    const Bytes patch = Varint(kEnsemblePatchMagic) + Varint(kEnsemblePatchVersion) +
                        Varint(ComputeCrc32(old.data(), old.size())) +
                        Varint(ComputeCrc32(target.data(), target.size())) + Varint(3) +
                        Block(SetOf({{0}, PlainDiff(empty, empty), PlainDiff(empty, empty), PlainDiff(old, target)}));
    const QString oldPath = QDir(dir.path()).filePath("old");
    const QString patchPath = QDir(dir.path()).filePath("patch");
    for (const auto& file : {std::make_pair(oldPath, old), std::make_pair(patchPath, patch)}) {
        QFile out(file.first);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(file.second.data()), qint64(file.second.size()));
    }
    const qint64 size = QFileInfo(program).size();
    EXPECT_EQ(ApplyEnsemblePatchFiles(oldPath.toUtf8().constData(), patchPath.toUtf8().constData(),
                                      program.toUtf8().constData(), 1024),
              PATCH_IO_ERROR);
    EXPECT_TRUE(QFile::exists(program));
    EXPECT_EQ(QFileInfo(program).size(), size);
    running.kill();
    running.waitForFinished();

    // A new output that is written in full stays.
    const QString fresh = QDir(dir.path()).filePath("new");
    ASSERT_EQ(ApplyEnsemblePatchFiles(oldPath.toUtf8().constData(), patchPath.toUtf8().constData(),
                                      fresh.toUtf8().constData(), 1024),
              PATCH_OK);
    QFile result(fresh);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray("new"));
}
