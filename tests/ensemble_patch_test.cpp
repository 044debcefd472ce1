// Ensemble patch application: header checks, element descriptions and body
// sets, on patches assembled here from the engine's own diff and LZMA2 writers.
#include "binarydiff.h"
#include "crc.h"
#include "ensemble_patch.h"
#include "lzmaioout.h"
#include "streams.h"
#include "support/bytes.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

using namespace binpatch;

namespace {

// A limit above every new file of these tests.
constexpr uint64_t kAnyNewSize = 1u << 26;

// Passes a pointer and a length, so an empty Bytes becomes a source of zero bytes; the cases with
// an empty old or new file rely on that.
ByteSource SourceOf(const Bytes& bytes)
{
    return ByteSource(bytes.data(), bytes.size());
}

// Makes the diff that turns from into to. It stays uncompressed here because PatchOf packs the
// whole body with LZMA2 afterwards. EXPECT_TRUE does not leave the function, so a failed diff
// marks the test as failed while the helper still returns whatever was written.
Bytes DiffOf(const Bytes& from, const Bytes& to)
{
    ByteSource old = SourceOf(from);
    ByteSource target = SourceOf(to);
    ByteSink diff;
    EXPECT_TRUE(CreateBinaryDiff(&old, &target, &diff, false, kDiffUncompressed));
    return Contents(diff);
}

// A serialised ten-stream set whose stream i holds bytes.
Bytes SetWith(uint64_t i, const Bytes& bytes)
{
    ByteSinkSet set;
    EXPECT_TRUE(set.stream(i)->Write(bytes.data(), bytes.size()));
    ByteSink out;
    EXPECT_TRUE(set.SerializeTo(&out));
    return Contents(out);
}

// The serialised ten-stream set with no nested sets: what the predicted
// parameters and the transformed elements are for a patch without elements.
Bytes EmptySet()
{
    // Writing zero bytes leaves stream 0 as empty as the other nine, so the choice of index makes
    // no difference.
    return SetWith(0, {});
}

// The same with one empty nested set: the predicted parameters of one element.
Bytes OneEmptyNestedSet()
{
    ByteSinkSet set;
    ByteSinkSet inner;
    // inner is handed over untouched, so the outer set records one nested set with nothing in its
    // streams.
    EXPECT_TRUE(set.WriteNestedSet(&inner));
    ByteSink out;
    EXPECT_TRUE(set.SerializeTo(&out));
    return Contents(out);
}

// Magic and version start out valid, so a test only has to spoil the field it is about. The CRCs
// stay 0 until HeaderFor computes them from real files.
struct Header {
    uint32_t magic = kEnsemblePatchMagic;
    uint32_t version = kEnsemblePatchVersion;
    uint32_t sourceCrc = 0;
    uint32_t targetCrc = 0;
    uint32_t finalInputSize = 0;
};

// The first count header fields alone.
Bytes HeaderBytes(const Header& header, int count)
{
    ByteSink out;
    // This order is the order in the patch. count must stay within 0 to 5, the length of the
    // array; 4 leaves out just the final-input size, which the cut-header case uses.
    const uint32_t fields[] = {header.magic, header.version, header.sourceCrc, header.targetCrc,
                               header.finalInputSize};
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(out.WriteVarint32(fields[i]));
    return Contents(out);
}

// Builds a whole patch: five varint header fields in the clear, then the serialised stream set as
// one LZMA2 block. Nothing is checked for consistency, so tests can pass wrong CRCs, malformed
// streams or the wrong number of streams.
Bytes PatchOf(const Header& header, const std::vector<Bytes>& streams)
{
    ByteSinkSet set;
    // The count follows the list instead of staying at ten, so a list of three or five streams
    // really gives a body with that many.
    set.SetCount(streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
    ByteSink body;
    EXPECT_TRUE(set.SerializeTo(&body));
    ByteSink patch;
    const Bytes fields = HeaderBytes(header, 5);
    EXPECT_TRUE(patch.Write(fields.data(), fields.size()));
    EXPECT_TRUE(WriteLzma2Block(body.data(), body.size(), &patch));
    return Contents(patch);
}

// Fills in what a matching patch needs: CRCs over the complete old and new files and the true old
// size. Tests for damaged headers start from this result and change one field.
Header HeaderFor(const Bytes& old, const Bytes& target)
{
    Header header;
    header.sourceCrc = ComputeCrc32(old.data(), old.size());
    header.targetCrc = ComputeCrc32(target.data(), target.size());
    header.finalInputSize = uint32_t(old.size());
    return header;
}

// A patch without elements: a plain diff with CRC checks.
Bytes PlainPatch(const Bytes& old, const Bytes& target)
{
    // The four streams are, in order, the element descriptions (a lone 0 means no elements), the
    // diff of the parameters, the diff of the transformed elements and the final diff. With no
    // elements, the two middle diffs map the empty set to itself and the final diff runs straight
    // from old to target.
    return PatchOf(HeaderFor(old, target), {{0x00}, DiffOf(EmptySet(), EmptySet()), DiffOf(EmptySet(), EmptySet()),
                                            DiffOf(old, target)});
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Applies a patch in memory and returns its status. A non-null result is overwritten on failure
// too, with whatever reached the output by then, so its content means something only after
// PATCH_OK.
PatchStatus Apply(const Bytes& old, const Bytes& patch, Bytes* result = nullptr)
{
    ByteSource oldSource = SourceOf(old);
    ByteSource patchSource = SourceOf(patch);
    ByteSink out;
    const PatchStatus status = ApplyEnsemblePatchStreams(&oldSource, &patchSource, &out, kAnyNewSize);
    if (result)
        *result = Contents(out);
    return status;
}

// 36 bytes of text and 300 of padding make 336 bytes. The fault cases below encode that size by
// hand as the varint 0xD0, 0x02 (0x50 + 2 * 128 = 336), so a change of length here must be carried
// over there.
const Bytes kOld = Text(std::string("the old file, with a line repeated.\n") + std::string(300, 'x'));
const Bytes kNew = Text(std::string("the new file, with a line repeated twice.\n") + std::string(290, 'x') + "end");

} // namespace

TEST(EnsemblePatch, EmptyPredictionHasTheDocumentedBytes)
{
    // After the leading four-byte varint come the stream count, 0x0A for ten, and one zero for
    // each empty stream. The bytes are spelled out because diffs in existing patches are made
    // against exactly this prediction; comparing the writer with itself would not notice a change.
    EXPECT_EQ(EmptySet(), (Bytes{0xEA, 0x9A, 0xCA, 0x09, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ByteSink header;
    ASSERT_TRUE(header.WriteVarint32(kEnsemblePatchMagic));
    ASSERT_TRUE(header.WriteVarint32(kEnsemblePatchVersion));
    EXPECT_EQ(Contents(header), (Bytes{0xC3, 0xDE, 0xD5, 0x03, 0x88, 0xB7, 0xCB, 0x09}));
}

TEST(EnsemblePatch, PatchWithoutElementsActsAsPlainDiff)
{
    Bytes result;
    ASSERT_EQ(Apply(kOld, PlainPatch(kOld, kNew), &result), PATCH_OK);
    EXPECT_EQ(result, kNew);
    // From and to empty files as well.
    ASSERT_EQ(Apply(Bytes(), PlainPatch(Bytes(), kNew), &result), PATCH_OK);
    EXPECT_EQ(result, kNew);
    ASSERT_EQ(Apply(kOld, PlainPatch(kOld, Bytes()), &result), PATCH_OK);
    // result still held kNew from the call before, so this also shows that the empty output
    // replaced it.
    EXPECT_TRUE(result.empty());
}

// The header's final-input size only sizes a reservation: a sound patch
// applies whatever it says.
TEST(EnsemblePatch, AnyFinalInputSizeApplies)
{
    const uint32_t exact = uint32_t(kOld.size());
    // With the 336-byte old file the hints are 0, 335, 337 and the largest 32-bit value. The last
    // is far above kAnyNewSize (64 MiB), so the limit on the new file must not be applied to this
    // field.
    for (uint32_t hint : {0u, exact - 1, exact + 1, 0xFFFFFFFFu}) {
        Header header = HeaderFor(kOld, kNew);
        header.finalInputSize = hint;
        const Bytes empty = EmptySet();
        Bytes result;
        EXPECT_EQ(Apply(kOld, PatchOf(header, {{0}, DiffOf(empty, empty), DiffOf(empty, empty), DiffOf(kOld, kNew)}),
                        &result),
                  PATCH_OK)
            << hint;
        EXPECT_EQ(result, kNew) << hint;
    }
}

TEST(EnsemblePatch, HeaderAndBodyFaultsGiveTheirStatus)
{
    const Bytes empty = EmptySet();
    // Maps the empty set to itself, which suits both middle streams when there are no elements.
    const Bytes same = DiffOf(empty, empty);
    const Bytes final = DiffOf(kOld, kNew);
    // The counterpart for one described element, whose predicted parameters hold one nested set.
    // Cases that should get past the parameters to the element itself need this one instead of
    // same.
    const Bytes one = DiffOf(OneEmptyNestedSet(), OneEmptyNestedSet());
    const Header good = HeaderFor(kOld, kNew);
    // Works on a copy of good, so a change made for one case cannot leak into the next.
    auto with = [&](auto change) {
        Header header = good;
        change(header);
        return header;
    };
    struct Case {
        const char* name;
        Bytes patch;
        PatchStatus status;
    };
    // The first stream is a varint count followed by kind, offset and length for each element. {1,
    // 5, 0, 20} is thus one element of kind 5 covering bytes 0 to 19. Ranges are judged against
    // the 336 bytes of kOld: offset 0x80, 0x04 is 512 and past the end, offset 1 with length 336
    // ends at 337 and is refused, while offset 336 with length 0 passes the range check and fails
    // only later as an unknown format. The huge count is 0xFFFFFFFF with three bytes behind it.
    const Case cases[] = {
        {"empty patch", Bytes(), PATCH_BAD_MAGIC},
        {"foreign magic", PatchOf(with([](Header& h) { h.magic = 0x756F44; }), {{0}, same, same, final}),
         PATCH_BAD_MAGIC},
        {"magic only", Bytes{0xC3, 0xDE, 0xD5, 0x03}, PATCH_BAD_VERSION},
        {"older version", PatchOf(with([](Header& h) { h.version = 20110215; }), {{0}, same, same, final}),
         PATCH_BAD_VERSION},
        {"header cut after the CRCs", HeaderBytes(good, 4), PATCH_BAD_HEADER},
        {"other old file", PatchOf(with([](Header& h) { h.sourceCrc ^= 1; }), {{0}, same, same, final}),
         PATCH_CRC_MISMATCH},
        {"other new file", PatchOf(with([](Header& h) { h.targetCrc ^= 1; }), {{0}, same, same, final}),
         PATCH_CRC_MISMATCH},
        {"three streams", PatchOf(good, {{0}, same, same}), PATCH_STREAM_ERROR},
        {"no body", HeaderBytes(good, 5), PATCH_STREAM_ERROR},
        {"count without descriptions", PatchOf(good, {{0x05}, same, same, final}), PATCH_BAD_HEADER},
        {"huge count", PatchOf(good, {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 0, 0}, same, same, final}),
         PATCH_BAD_HEADER},
        {"kind 0", PatchOf(good, {{1, 0, 0, 0}, same, same, final}), PATCH_BAD_HEADER},
        {"kind 8", PatchOf(good, {{1, 8, 0, 0}, same, same, final}), PATCH_BAD_HEADER},
        {"description cut after the offset", PatchOf(good, {{2, 2, 2, 0, 5, 0, 0x80}, same, same, final}),
         PATCH_BAD_BASE_RANGE},
        {"only description cut after its offset", PatchOf(good, {{1, 2, 0}, same, same, final}),
         PATCH_BAD_BASE_RANGE},
        {"element past the end", PatchOf(good, {{1, 2, 0x80, 0x04, 0}, same, same, final}), PATCH_BAD_BASE_RANGE},
        {"element longer than the file", PatchOf(good, {{1, 2, 1, 0xD0, 0x02}, same, same, final}),
         PATCH_BAD_BASE_RANGE},
        {"extra description bytes", PatchOf(good, {{0, 0}, same, same, final}), PATCH_BAD_HEADER},
        {"element of no known format", PatchOf(good, {{1, 5, 0, 20}, one, same, final}),
         PATCH_UNKNOWN_EXECUTABLE},
        {"element at the end", PatchOf(good, {{1, 5, 0xD0, 0x02, 0}, one, same, final}),
         PATCH_UNKNOWN_EXECUTABLE},
        {"no nested set for the element", PatchOf(good, {{1, 5, 0, 20}, same, same, final}),
         PATCH_STREAM_ERROR},
        {"nested set claiming more than it holds",
         PatchOf(good, {{1, 5, 0, 20}, DiffOf(OneEmptyNestedSet(), SetWith(0, {1, 5})),
                        same, final}),
         PATCH_STREAM_ERROR},
        {"parameters for the element",
         PatchOf(good, {{1, 5, 0, 20}, DiffOf(OneEmptyNestedSet(), SetWith(0, {1, 1, 'p'})),
                        same, final}),
         PATCH_FAILED},
        {"parameters where none are predicted", PatchOf(good, {{0}, DiffOf(empty, Text("x")), same, final}),
         PATCH_STREAM_ERROR},
        {"parameter set with a left-over byte",
         PatchOf(good, {{0}, DiffOf(empty, SetWith(1, {7})),
                        same, final}),
         PATCH_TRAILING_DATA},
        {"element set with a left-over byte",
         PatchOf(good, {{0}, same, DiffOf(empty, SetWith(3, {7})),
                        final}),
         PATCH_TRAILING_DATA},
        {"final diff cut", PatchOf(good, {{0}, same, same, Bytes(final.begin(), final.end() - 3)}), PATCH_FAILED},
    };
    // Every case runs against the same old file, so the patch alone decides the status; the name
    // identifies the failing row.
    for (const Case& c : cases)
        EXPECT_EQ(Apply(kOld, c.patch), c.status) << c.name;
    // The fault list must not hide a sound patch.
    EXPECT_EQ(Apply(kOld, PatchOf(good, {{0}, same, same, final})), PATCH_OK);
    // Streams after the fourth are not read.
    EXPECT_EQ(Apply(kOld, PatchOf(good, {{0}, same, same, final, Text("ignored")})), PATCH_OK);
}

TEST(EnsemblePatch, FilesAreWrittenOnlyAfterSuccess)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto path = [&](const char* name) { return QDir(dir.path()).filePath(name); };
    // ASSERT_TRUE returns from this lambda only. A failed write is reported, but the test carries
    // on after the call.
    auto write = [&](const char* name, const Bytes& bytes) {
        ASSERT_TRUE(writeFile(path(name), QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()))));
    };
    auto apply = [&](const char* old, const char* patch, const char* out) {
        // The temporaries from toUtf8() live until the end of the full expression, which keeps the
        // three path pointers valid during the call.
        return ApplyEnsemblePatchFiles(path(old).toUtf8().constData(), path(patch).toUtf8().constData(),
                                       path(out).toUtf8().constData(), kAnyNewSize);
    };
    write("old", kOld);
    write("patch", PlainPatch(kOld, kNew));
    ASSERT_EQ(apply("old", "patch", "new"), PATCH_OK);
    EXPECT_EQ(readFile(path("new")), QByteArray(reinterpret_cast<const char*>(kNew.data()), int(kNew.size())));

    // A missing patch and a missing old file have different statuses, so callers can tell which of
    // the two was absent.
    EXPECT_EQ(apply("old", "missing", "out"), PATCH_OPEN_ERROR);
    EXPECT_EQ(apply("missing", "patch", "out"), PATCH_IO_ERROR);
    write("foreign", Text("not a patch at all"));
    // The old file is missing here as well, yet the magic decides: a foreign patch is reported as
    // such before the old file matters.
    EXPECT_EQ(apply("missing", "foreign", "out"), PATCH_BAD_MAGIC);
    write("wrong old", Text("some other old file"));
    EXPECT_EQ(apply("wrong old", "patch", "out"), PATCH_CRC_MISMATCH);
    Bytes truncated = PlainPatch(kOld, kNew);
    // Cuts into the end of the LZMA2 block. Which status results is left open below; it just must
    // not be PATCH_OK.
    truncated.resize(truncated.size() - 4);
    write("truncated", truncated);
    EXPECT_NE(apply("old", "truncated", "out"), PATCH_OK);
    // Covers all five failed calls above, since each of them named the same output path.
    EXPECT_FALSE(QFile::exists(path("out")));

    // A failure leaves a file that stood at the output path as it was.
    write("out", Text("keep me"));
    EXPECT_EQ(apply("wrong old", "patch", "out"), PATCH_CRC_MISMATCH);
    EXPECT_EQ(readFile(path("out")), QByteArray("keep me"));

    // An empty old file is an old input like any other.
    write("empty", Bytes());
    write("from empty", PlainPatch(Bytes(), kNew));
    EXPECT_EQ(apply("empty", "from empty", "new2"), PATCH_OK);

    // A short write (a full device) leaves nothing behind at the output path.
    if (QFile::exists("/dev/full")) {
        // The output path is a link inside the temporary folder to a device that refuses every
        // write for lack of space.
        ASSERT_TRUE(QFile::link("/dev/full", path("full")));
        EXPECT_EQ(apply("old", "patch", "full"), PATCH_IO_ERROR);
        // The link must be gone but not its target: cleaning up removes the entry at the output
        // path and does not follow it to the device.
        EXPECT_FALSE(QFileInfo(path("full")).isSymLink());
        EXPECT_TRUE(QFile::exists("/dev/full"));
    }
}
