// Preprocessed containers: packing executables as encoded programs plus a
// diff, unpacking them, the fat-file split rules and damaged bodies.
#include "binarydiff.h"
#include "crc.h"
#include "disassembled_program.h"
#include "encoded_program.h"
#include "executable_detection.h"
#include "lzmaioout.h"
#include "packedfile.h"
#include "packfile.h"
#include "streams.h"
#include "support/bytes.h"
#include "support/executableroundtrip.h"
#include "support/logcapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace binpatch;

namespace {

// Gives each test a temporary directory of its own with fixed file names. Pack writes "input" and
// leaves "packed", Unpack turns "packed" into "output", so a test may also write "packed" itself
// to feed in a container made by hand. Files stay in place between calls: after a failed Unpack,
// "output" still shows what was there before.
class PreprocessedContainer : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works with paths in a
    // directory that was not created.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    std::string Path(const char* name) const { return QDir(dir.path()).filePath(name).toStdString(); }

    void Write(const char* name, const Bytes& bytes) const
    {
        // The file is closed, and its buffer written out, when this object goes out of scope, so
        // the code under test sees all bytes when it opens the path next.
        QFile file(QString::fromStdString(Path(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    }

    Bytes Read(const char* name) const { return ReadTestFile(Path(name)); }

    // Packs the bytes and returns the container's directive, 0 on failure.
    uint32_t Pack(const Bytes& input, bool preprocess = true)
    {
        Write("input", input);
        if (!PackFile(Path("input").c_str(), Path("packed").c_str(), preprocess))
            return 0;
        // A container starts with three varints: magic, checksum and directive. The checksum is
        // that of the unpacked input, not of the container.
        const Bytes packed = Read("packed");
        ByteSource in(packed.data(), packed.size());
        uint32_t magic = 0, crc = 0, directive = 0;
        EXPECT_TRUE(in.ReadVarint32(&magic) && in.ReadVarint32(&crc) && in.ReadVarint32(&directive));
        EXPECT_EQ(magic, kPackedFileMagic);
        EXPECT_EQ(crc, ComputeCrc32(input.data(), input.size()));
        return directive;
    }

    // Uses the largest limit so that size plays no part here; tests of the limit call
    // UnpackPackedFile directly.
    bool Unpack() { return UnpackPackedFile(Path("packed").c_str(), Path("output").c_str(), kPackedFileSizeMax); }

    QTemporaryDir dir;
};

Bytes Fixture(const std::string& dirName, const std::string& name)
{
    const Bytes bytes = ReadTestFile(dirName + "/" + name);
    EXPECT_FALSE(bytes.empty()) << name << " missing";
    return bytes;
}

// Writes the highest byte first, as fat headers are big-endian: for i = 0 the shift is 24. The 4
// bytes must already exist.
void PutBigEndian32(Bytes* bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

// A fat Mach-O header naming the slices (offset, size), the slices' bytes at
// those offsets, zeros elsewhere.
Bytes FatFile(uint32_t count, const std::vector<std::pair<uint32_t, Bytes>>& slices, size_t length)
{
    Bytes file(length, 0);
    const uint8_t magic[] = {0xCA, 0xFE, 0xBA, 0xBE};
    std::copy(magic, magic + 4, file.begin());
    // The count is written as given, not taken from slices, so a header can claim nine slices
    // while describing two. Entries follow from byte 8 on, 20 bytes each, with the offset at + 8
    // and the size at + 12; length must cover them.
    PutBigEndian32(&file, 4, count);
    for (size_t i = 0; i < slices.size(); ++i) {
        PutBigEndian32(&file, 8 + 20 * i + 8, slices[i].first);
        PutBigEndian32(&file, 8 + 20 * i + 12, uint32_t(slices[i].second.size()));
        // A slice that runs past the end is still named in the header, but its bytes are left out,
        // as copying them would write behind the buffer.
        if (slices[i].first + slices[i].second.size() <= file.size())
            std::copy(slices[i].second.begin(), slices[i].second.end(), file.begin() + slices[i].first);
    }
    return file;
}

// Streams of a hand-made body set: each program's serialised streams, then
// the diff from their assembled bytes to the file.
Bytes DisAndDiffContainer(const std::vector<Bytes>& images, const Bytes& file, int streamsToKeep = -1)
{
    ByteSinkSet set;
    // One stream per program and a last one for the diff.
    set.SetCount(images.size() + 1);
    // Collects the images of all programs one after another. The diff is made against this joined
    // sequence, so the order of the programs matters.
    ByteSink assembled;
    for (size_t i = 0; i < images.size(); ++i) {
        DisassembledProgram* program = nullptr;
        EXPECT_EQ(DisassembleExecutable(images[i].data(), images[i].size(), &program), PATCH_OK);
        EXPECT_EQ(TrimProgramLabels(program), PATCH_OK);
        EncodedProgram* encoded = nullptr;
        EXPECT_EQ(EncodeDisassembledProgram(program, &encoded), PATCH_OK);
        // The encoded program does not need the disassembled one any more; each is owned here and
        // has to be deleted.
        DeleteDisassembledProgram(program);
        ByteSinkSet streams;
        EXPECT_EQ(WriteEncodedProgram(encoded, &streams), PATCH_OK);
        EXPECT_TRUE(streams.SerializeTo(set.stream(i)));
        EXPECT_EQ(AssembleEncodedProgram(encoded, &assembled), PATCH_OK);
        DeleteEncodedProgram(encoded);
    }
    ByteSource old(assembled);
    ByteSource target(file.data(), file.size());
    EXPECT_TRUE(CreateBinaryDiff(&old, &target, set.stream(images.size()), false, kDiffUncompressed));
    // Drops streams from the end, the diff first, while header and checksum stay those of the full
    // file. That gives a container that is well formed outside but incomplete within.
    if (streamsToKeep >= 0)
        set.SetCount(uint64_t(streamsToKeep));
    ByteSink body;
    EXPECT_TRUE(set.SerializeTo(&body));
    ByteSink container;
    EXPECT_TRUE(WritePackedHeader(&container, ComputeCrc32(file.data(), file.size())));
    EXPECT_TRUE(container.WriteVarint32(kDirectiveDisAndDiff));
    EXPECT_TRUE(WriteLzma2Block(body.data(), body.size(), &container));
    return Contents(container);
}

} // namespace

TEST_F(PreprocessedContainer, ExecutablesArePreprocessedAndRoundTrip)
{
    struct Case {
        std::string dir;
        const char* name;
    };
    const Case cases[] = {
        {QM7_ELF_FIXTURE_DIR, "i386_exe"}, {QM7_ELF_FIXTURE_DIR, "arm_so"},   {QM7_ELF_FIXTURE_DIR, "thumb_exe"},
        {QM7_ELF_FIXTURE_DIR, "x86_64_so"}, {QM7_PE_FIXTURE_DIR, "pe32_exe"}, {QM7_PE_FIXTURE_DIR, "pe64_dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = Fixture(c.dir, c.name);
        // Bytes behind the image are part of the file, not of the program.
        image.insert(image.end(), {'t', 'a', 'i', 'l'});
        LogCapture log;
        ASSERT_EQ(Pack(image), kDirectiveDisAndDiff);
        EXPECT_FALSE(log.Contains("falling back to default compression"));
        // Exactly one detection message: the program was found once and the four bytes behind it
        // were not taken for another one.
        EXPECT_EQ(std::count_if(log.messages.begin(), log.messages.end(),
                                [](const std::string& m) { return m.rfind("detected ", 0) == 0; }),
                  1);
        ASSERT_TRUE(Unpack());
        EXPECT_TRUE(Read("output") == image);
        // Without preprocessing the same file is packed plain.
        ASSERT_EQ(Pack(image, false), kDirectivePlain);
        ASSERT_TRUE(Unpack());
        EXPECT_TRUE(Read("output") == image);
    }
}

TEST_F(PreprocessedContainer, OtherFilesArePackedPlain)
{
    Bytes text(20000);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = uint8_t('a' + i % 23);
    LogCapture log;
    ASSERT_EQ(Pack(text), kDirectivePlain);
    // An empty log shows that a file without a program is packed plain quietly, not as a fallback
    // after a failed attempt.
    EXPECT_TRUE(log.messages.empty());
    ASSERT_TRUE(Unpack());
    EXPECT_TRUE(Read("output") == text);

    // An empty file cannot be mapped.
    Write("empty", Bytes());
    EXPECT_FALSE(PackFile(Path("empty").c_str(), Path("packed").c_str(), true));
    EXPECT_TRUE(log.Contains("could not open file"));
}

TEST_F(PreprocessedContainer, FatFilesSplitOnlyWhenSound)
{
    const Bytes a = Fixture(QM7_ELF_FIXTURE_DIR, "i386_exe");
    const Bytes b = Fixture(QM7_ELF_FIXTURE_DIR, "arm_exe");
    // The second slice starts right where the first ends, so the two touch without overlapping.
    // The file continues for 100 zero bytes behind it.
    const uint32_t second = uint32_t(8192 + a.size());
    const size_t length = second + b.size() + 100;

    // A slice without bytes, even one inside an accepted slice, holds no
    // image and overlaps nothing: the split goes on.
    const struct {
        const char* name;
        Bytes file;
    } split[] = {
        {"two slices", FatFile(2, {{8192, a}, {second, b}}, length)},
        {"an empty slice inside the first", FatFile(3, {{8192, a}, {8192 + 100, Bytes()}, {second, b}}, length)},
        {"an empty slice at the first's offset", FatFile(3, {{8192, a}, {8192, Bytes()}, {second, b}}, length)},
    };
    for (const auto& c : split) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Pack(c.file), kDirectiveDisAndDiff);
        ASSERT_TRUE(Unpack());
        EXPECT_TRUE(Read("output") == c.file);
    }

    // An unsound fat header is no error: the file is packed plain and must come back unchanged.
    // Each case breaks one rule, for example nine slices claimed where the two described are
    // sound, or an offset only 10 bytes before the end.
    const struct {
        const char* name;
        Bytes file;
    } plain[] = {
        {"shorter than 4096 bytes", FatFile(1, {{64, Bytes(a.begin(), a.begin() + 1000)}}, 3000)},
        {"nine slices", FatFile(9, {{8192, a}, {second, b}}, length)},
        {"second slice overlaps the first", FatFile(2, {{8192, a}, {8192, a}}, length)},
        {"slice past the end", FatFile(2, {{8192, a}, {uint32_t(length - 10), b}}, length)},
        {"no executable slice", FatFile(1, {{5000, Bytes(3000, 0x90)}}, 9000)},
    };
    for (const auto& c : plain) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Pack(c.file), kDirectivePlain);
        ASSERT_TRUE(Unpack());
        EXPECT_TRUE(Read("output") == c.file);
    }
}

TEST_F(PreprocessedContainer, HandMadeBodies)
{
    const Bytes image = Fixture(QM7_ELF_FIXTURE_DIR, "x86_64_exe");
    Bytes file = image;
    // Puts the image at offset 4 of the file, so the diff has to supply the leading bytes and
    // shift everything behind them.
    file.insert(file.begin(), {'h', 'e', 'a', 'd'});

    // Two programs (the same image twice) and the diff rebuild the file.
    Write("packed", DisAndDiffContainer({image, image}, file));
    ASSERT_TRUE(Unpack());
    EXPECT_TRUE(Read("output") == file);

    LogCapture log;
    Write("output", {'o', 'l', 'd'});
    // Keeps the program stream but not the diff. The old content written to the output beforehand
    // must survive the refusal.
    Write("packed", DisAndDiffContainer({image}, file, 1));
    EXPECT_FALSE(Unpack());
    EXPECT_TRUE(log.Contains("dis_and_diff too small"));
    EXPECT_TRUE(Read("output") == (Bytes{'o', 'l', 'd'}));

    // Damaged containers fail (or, where the damage misses, rebuild the
    // file exactly) and never touch the output otherwise.
    const Bytes good = DisAndDiffContainer({image}, file);
    // The step grows with the position (0 to 6 one by one, then 8, 10, 12, 15), so the header is
    // covered densely and the compressed body by samples.
    for (size_t at = 0; at < good.size(); at += 1 + at / 6) {
        Bytes damaged = good;
        // The mask is 0x11, 0x22, 0x44 or 0x88 depending on the position, flipping one bit in each
        // half of the byte, so the damaged byte always differs.
        damaged[at] ^= uint8_t(0x11 << (at % 4));
        Write("packed", damaged);
        Write("output", {'o', 'l', 'd'});
        if (Unpack())
            EXPECT_TRUE(Read("output") == file) << "flip at " << at;
        else
            EXPECT_TRUE(Read("output") == (Bytes{'o', 'l', 'd'})) << "flip at " << at;
    }
    // Starts with an empty container and stops short of the full length. A shortened container
    // must fail every time, whereas a flipped bit may go unnoticed.
    for (size_t cut = 0; cut < good.size(); cut += 1 + cut / 4) {
        Write("packed", Bytes(good.begin(), good.begin() + cut));
        EXPECT_FALSE(Unpack()) << "cut at " << cut;
    }
}

TEST_F(PreprocessedContainer, UnpackRefusesFilesLargerThanTheLimit)
{
    const Bytes image = Fixture(QM7_ELF_FIXTURE_DIR, "i386_so");
    ASSERT_EQ(Pack(image), kDirectiveDisAndDiff);
    LogCapture log;
    // The limit is inclusive: one byte below the file's size refuses it, exactly its size lets it
    // through.
    EXPECT_FALSE(UnpackPackedFile(Path("packed").c_str(), Path("output").c_str(), image.size() - 1));
    EXPECT_TRUE(UnpackPackedFile(Path("packed").c_str(), Path("output").c_str(), image.size()));
}

// An image rebuilt from its program may come out longer than the bytes it was
// made from (a relocation block whose page address is not aligned comes back
// as one block per page). The images are bounded apart from the file: a file
// rebuilt from a longer image unpacks under its own size.
TEST_F(PreprocessedContainer, ImageLongerThanItsFileUnpacksUnderTheFileSize)
{
    const Bytes file = Fixture(QM7_ELF_FIXTURE_DIR, "i386_so");
    Bytes image = file;
    // Twelve extra bytes make the image longer than the file that the diff rebuilds from it.
    image.insert(image.end(), 12, 0);
    EncodedProgram program;
    // The program is a single copy of raw bytes, so assembling it gives back the whole image,
    // including the extra bytes, without a disassembler being involved.
    ASSERT_TRUE(program.PutCopy(uint32_t(image.size()), image.data()));
    ByteSinkSet set;
    set.SetCount(2);
    ByteSinkSet programStreams;
    ASSERT_EQ(WriteEncodedProgram(&program, &programStreams), PATCH_OK);
    ASSERT_TRUE(programStreams.SerializeTo(set.stream(0)));
    // The diff goes from the longer image to the shorter file, so it only has to leave out the
    // tail.
    ByteSource old(image.data(), image.size());
    ByteSource target(file.data(), file.size());
    ASSERT_TRUE(CreateBinaryDiff(&old, &target, set.stream(1), false, kDiffUncompressed));
    ByteSink body;
    ASSERT_TRUE(set.SerializeTo(&body));
    ByteSink container;
    ASSERT_TRUE(WritePackedHeader(&container, ComputeCrc32(file.data(), file.size())) &&
                container.WriteVarint32(kDirectiveDisAndDiff) && WriteLzma2Block(body.data(), body.size(), &container));
    Write("packed", Contents(container));

    // The limit is 12 bytes less than the image. Applying it to the assembled image as well would
    // make this call fail.
    ASSERT_TRUE(UnpackPackedFile(Path("packed").c_str(), Path("output").c_str(), file.size()));
    EXPECT_TRUE(Read("output") == file);
}
