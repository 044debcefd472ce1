// The ensemble patch maker against the applier: old -> patch -> new on the ELF
// fixtures and their next versions, with no, one and several elements, and
// damaged patches that must fail cleanly.
#include "binarydiff.h"
#include "ensemble_patch.h"
#include "ensemble_patch_maker.h"
#include "executable_elements.h"
#include "lzmaioout.h"
#include "patcher_x86_32.h"
#include "streams.h"
#include "support/bytes.h"
#include "support/executableroundtrip.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace binpatch;

namespace {

Bytes Fixture(const std::string& name)
{
    const Bytes bytes = ReadTestFile(std::string(QM7_ELF_FIXTURE_DIR) + "/" + name);
    EXPECT_FALSE(bytes.empty()) << name << " missing";
    return bytes;
}

Bytes Join(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Filler(size_t n, uint8_t seed)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(seed + i * 7 + (i >> 5));
    return bytes;
}

Bytes Make(const Bytes& old, const Bytes& target, const EnsemblePatchOptions& options, EnsemblePatchReport* report)
{
    ByteSink patch;
    EXPECT_EQ(CreateEnsemblePatch(old.data(), old.size(), target.data(), target.size(), &patch, options, report),
              PATCH_OK);
    return Contents(patch);
}

PatchStatus Apply(const Bytes& old, const Bytes& patch, Bytes* result)
{
    ByteSource oldSource(old.data(), old.size());
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink out;
    const PatchStatus status = ApplyEnsemblePatchStreams(&oldSource, &patchSource, &out, 1u << 26);
    *result = Contents(out);
    return status;
}

EnsemblePatchOptions KeepElements()
{
    EnsemblePatchOptions options;
    options.preferSmaller = false;
    return options;
}

// A source over the patch past its five header fields, at the body's block.
ByteSource AtBody(const Bytes& patch)
{
    ByteSource source(patch.data(), patch.size());
    for (int field = 0; field < 5; ++field) {
        uint32_t value = 0;
        EXPECT_TRUE(source.ReadVarint32(&value));
    }
    return source;
}

} // namespace

TEST(EnsemblePatchMaker, FindsEveryEmbeddedExecutable)
{
    const Bytes a = Fixture("i386_exe");
    const Bytes b = Fixture("arm_so");
    const Bytes c = Fixture("x86_64_exe");
    const Bytes file = Join({Filler(100, 1), a, Filler(33, 2), b, c, Filler(10, 3)});
    std::vector<ExecutableElement> elements;
    ASSERT_EQ(FindExecutableElements(file.data(), file.size(), &elements), PATCH_OK);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].offset, 100u);
    EXPECT_EQ(elements[0].kind, EXE_ELF_32_X86);
    EXPECT_EQ(elements[1].offset, 100u + a.size() + 33u);
    EXPECT_EQ(elements[1].kind, ELF_32_ARM);
    EXPECT_EQ(elements[2].offset, elements[1].offset + b.size());
    EXPECT_EQ(elements[2].kind, ELF_64_X64);
    for (const ExecutableElement& element : elements)
        EXPECT_LE(element.offset + element.length, file.size());
}

// Every fixture pair as one element, the pairs together as several, and the
// same files without elements: each patch rebuilds the new file exactly.
TEST(EnsemblePatchMaker, RoundTripsWithNoneOneAndSeveralElements)
{
    const char* const names[] = {"i386_exe", "i386_so", "arm_exe", "arm_so", "thumb_exe", "thumb_so",
                                 "x86_64_exe", "x86_64_so"};
    std::vector<Bytes> olds;
    std::vector<Bytes> news;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const Bytes old = Fixture(name);
        const Bytes target = Fixture(std::string(name) + "_next");
        olds.push_back(old);
        news.push_back(target);
        for (bool elements : {false, true}) {
            EnsemblePatchOptions options = KeepElements();
            options.findElements = elements;
            EnsemblePatchReport report;
            const Bytes patch = Make(old, target, options, &report);
            EXPECT_EQ(report.usedElements, elements ? 1u : 0u);
            Bytes result;
            ASSERT_EQ(Apply(old, patch, &result), PATCH_OK);
            EXPECT_TRUE(result == target);
        }
    }

    // Several elements between data, some executables only in the new file.
    const Bytes old = Join({Filler(500, 9), olds[0], Filler(70, 8), olds[3], olds[6], olds[5], Filler(40, 7)});
    const Bytes target = Join({Filler(520, 9), news[0], Filler(70, 8), news[2], news[3], news[6], news[7],
                               news[5], Filler(45, 7)});
    EnsemblePatchReport report;
    const Bytes patch = Make(old, target, KeepElements(), &report);
    EXPECT_EQ(report.oldElements, 4u);
    EXPECT_EQ(report.newElements, 6u);
    EXPECT_EQ(report.usedElements, 6u);
    Bytes result;
    ASSERT_EQ(Apply(old, patch, &result), PATCH_OK);
    EXPECT_TRUE(result == target);

    // The default maker keeps whichever form is smaller, and it still rebuilds.
    const Bytes smaller = Make(old, target, EnsemblePatchOptions(), &report);
    EXPECT_LE(smaller.size(), patch.size());
    ASSERT_EQ(Apply(old, smaller, &result), PATCH_OK);
    EXPECT_TRUE(result == target);
}

// PE images: an executable and the library built from the same program.
TEST(EnsemblePatchMaker, RoundTripsPeImages)
{
    for (const char* arch : {"pe32", "pe64"}) {
        SCOPED_TRACE(arch);
        const Bytes old = ReadTestFile(std::string(QM7_PE_FIXTURE_DIR) + "/" + arch + "_exe");
        const Bytes target = ReadTestFile(std::string(QM7_PE_FIXTURE_DIR) + "/" + arch + "_dll");
        ASSERT_FALSE(old.empty());
        ASSERT_FALSE(target.empty());
        EnsemblePatchReport report;
        const Bytes patch = Make(old, target, KeepElements(), &report);
        EXPECT_EQ(report.usedElements, 1u);
        Bytes result;
        ASSERT_EQ(Apply(old, patch, &result), PATCH_OK);
        EXPECT_TRUE(result == target);
    }
}

TEST(EnsemblePatchMaker, DamagedPatchesFailCleanly)
{
    const Bytes old = Join({Fixture("arm_exe"), Fixture("x86_64_so")});
    const Bytes target = Join({Fixture("arm_exe_next"), Fixture("x86_64_so_next")});
    EnsemblePatchReport report;
    const Bytes patch = Make(old, target, KeepElements(), &report);
    ASSERT_EQ(report.usedElements, 2u);
    Bytes result;
    ASSERT_EQ(Apply(old, patch, &result), PATCH_OK);

    // A wrong old file is caught before anything is decoded.
    EXPECT_EQ(Apply(target, patch, &result), PATCH_CRC_MISMATCH);
    EXPECT_TRUE(result.empty());

    // Every cut and a spread of flipped bits fail without a result; none
    // passes for success.
    for (size_t length = 0; length < patch.size(); length += 1 + length / 16) {
        const Bytes cut(patch.begin(), patch.begin() + length);
        EXPECT_NE(Apply(old, cut, &result), PATCH_OK) << "cut at " << length;
        EXPECT_TRUE(result.empty()) << "cut at " << length;
    }
    for (size_t at = 0; at < patch.size(); at += 1 + at / 8) {
        Bytes flipped = patch;
        flipped[at] ^= uint8_t(1u << (at % 8));
        const PatchStatus status = Apply(old, flipped, &result);
        if (status == PATCH_OK)
            EXPECT_TRUE(result == target) << "flip at " << at;
        else
            EXPECT_TRUE(result.empty()) << "flip at " << at;
    }
}

namespace {

// The patch with its element correction (stream 2 of the body) made anew, to
// turn the transformed element set into corrected instead.
Bytes WithCorrectedElements(const Bytes& patch, const Bytes& transformed, const Bytes& corrected)
{
    ByteSource source = AtBody(patch);
    const Bytes header(patch.begin(), patch.end() - static_cast<long>(source.remaining()));
    ByteSink body;
    EXPECT_TRUE(ReadLzma2Block(&source, &body));
    ByteSourceSet streams;
    EXPECT_TRUE(streams.Init(body.data(), body.size()));
    ByteSource from(transformed.data(), transformed.size());
    ByteSource to(corrected.data(), corrected.size());
    ByteSink correction;
    EXPECT_TRUE(CreateBinaryDiff(&from, &to, &correction, false, kDiffUncompressed));
    ByteSinkSet remade;
    remade.SetCount(streams.count());
    for (uint64_t i = 0; i < streams.count(); ++i) {
        const ByteSource* stream = streams.stream(i);
        EXPECT_TRUE(i == 2 ? remade.stream(i)->Write(correction.data(), correction.size())
                           : remade.stream(i)->Write(stream->start(), stream->OriginalLength()));
    }
    ByteSink remadeBody;
    EXPECT_TRUE(remade.SerializeTo(&remadeBody));
    ByteSink out;
    EXPECT_TRUE(out.Write(header.data(), header.size()));
    EXPECT_TRUE(WriteLzma2Block(remadeBody.data(), remadeBody.size(), &out));
    return Contents(out);
}

} // namespace

// The corrected elements are released as soon as the last element's program
// has been read; bytes left over behind it must still be found.
TEST(EnsemblePatchMaker, BytesLeftOverAfterTheLastElementAreFound)
{
    const Bytes old = Fixture("x86_64_so");
    const Bytes target = Fixture("x86_64_so_next");
    EnsemblePatchReport report;
    const Bytes patch = Make(old, target, KeepElements(), &report);
    ASSERT_EQ(report.usedElements, 1u);

    // The transformed element set as the applier makes it, and the corrected
    // set that the patch turns it into.
    ByteSource source = AtBody(patch);
    ByteSink body;
    ASSERT_TRUE(ReadLzma2Block(&source, &body));
    ByteSourceSet streams;
    ASSERT_TRUE(streams.Init(body.data(), body.size()));
    ByteSource descriptions = *streams.stream(0);
    uint32_t count = 0;
    uint32_t kind = 0;
    ASSERT_TRUE(descriptions.ReadVarint32(&count) && descriptions.ReadVarint32(&kind));
    ASSERT_EQ(count, 1u);
    PatcherX86_32 patcher(old.data(), old.size());
    ASSERT_EQ(patcher.ReadElementParameters(&descriptions), PATCH_OK);
    ByteSourceSet noParameters;
    ByteSinkSet element;
    ASSERT_EQ(patcher.TransformElement(&noParameters, &element), PATCH_OK);
    ByteSinkSet transformedSet;
    ASSERT_TRUE(transformedSet.WriteNestedSet(&element));
    ByteSink transformedSink;
    ASSERT_TRUE(transformedSet.SerializeTo(&transformedSink));
    const Bytes transformed = Contents(transformedSink);
    ByteSource transformedSource(transformed.data(), transformed.size());
    ByteSink correctedSink;
    ASSERT_TRUE(ApplyBinaryDiff(&transformedSource, streams.stream(2), &correctedSink, false, 1u << 28));
    const Bytes corrected = Contents(correctedSink);

    Bytes result;
    ASSERT_EQ(Apply(old, WithCorrectedElements(patch, transformed, corrected), &result), PATCH_OK);
    EXPECT_TRUE(result == target);

    // One byte more in the set of all elements, behind the element's own.
    ByteSourceSet correctedSet;
    ASSERT_TRUE(correctedSet.Init(corrected.data(), corrected.size()));
    ByteSinkSet longer;
    for (uint64_t i = 0; i < correctedSet.count(); ++i) {
        const ByteSource* stream = correctedSet.stream(i);
        ASSERT_TRUE(longer.stream(i)->Write(stream->start(), stream->OriginalLength()));
    }
    const uint8_t extra = 7;
    ASSERT_TRUE(longer.stream(9)->Write(&extra, 1));
    ByteSink longerSink;
    ASSERT_TRUE(longer.SerializeTo(&longerSink));
    EXPECT_EQ(Apply(old, WithCorrectedElements(patch, transformed, Contents(longerSink)), &result),
              PATCH_TRAILING_DATA);
    EXPECT_TRUE(result.empty());
}

namespace {

// The method bytes of the body's three diffs.
std::vector<uint8_t> BodyDiffMethods(const Bytes& patch)
{
    ByteSource source = AtBody(patch);
    ByteSink body;
    EXPECT_TRUE(ReadLzma2Block(&source, &body));
    EXPECT_TRUE(source.empty()) << "one block is the whole body";
    ByteSourceSet streams;
    std::vector<uint8_t> methods;
    if (!streams.Init(body.data(), body.size()) || streams.count() < 4)
        return methods;
    for (uint64_t i = 1; i < 4; ++i)
        methods.push_back(streams.stream(i)->empty() ? 0xFF : *streams.stream(i)->current());
    return methods;
}

// The patch without elements as it was made before the compact form: each
// diff's areas in LZMA2 blocks of their own, except the parameter
// correction, inside the body's block.
Bytes WithAreasInBlocks(const Bytes& old, const Bytes& target, const Bytes& patch)
{
    ByteSource source = AtBody(patch);
    Bytes made(patch.begin(), patch.end() - long(source.remaining()));
    ByteSinkSet none;
    ByteSink emptySet;
    EXPECT_TRUE(none.SerializeTo(&emptySet));
    ByteSinkSet body;
    body.SetCount(4);
    EXPECT_TRUE(body.stream(0)->WriteVarint32(0));
    const uint32_t methods[] = {kDiffUncompressed, kDiffThreeLzma2Blocks};
    for (int i = 0; i < 2; ++i) {
        ByteSource from(emptySet.data(), emptySet.size());
        ByteSource to(emptySet.data(), emptySet.size());
        EXPECT_TRUE(CreateBinaryDiff(&from, &to, body.stream(1 + i), false, methods[i]));
    }
    ByteSource from(old.data(), old.size());
    ByteSource to(target.data(), target.size());
    EXPECT_TRUE(CreateBinaryDiff(&from, &to, body.stream(3), false, kDiffThreeLzma2Blocks));
    ByteSink serialised;
    EXPECT_TRUE(body.SerializeTo(&serialised));
    ByteSink block;
    EXPECT_TRUE(WriteLzma2Block(serialised.data(), serialised.size(), &block));
    made.insert(made.end(), block.begin(), block.end());
    return made;
}

} // namespace

// A few changed bytes in a large file: the patch's diffs go into the body's
// one block in a compact form (each area no longer in a block of its own),
// which makes a smaller patch. Where the changes do not compress to little,
// the areas keep their own blocks.
TEST(EnsemblePatchMaker, FewChangedBytesMakeACompactBody)
{
    const Bytes old = RandomBytes(1u << 20, 12345);
    Bytes few = old;
    for (size_t i = 0; i < 20; ++i) {
        few[900 + i] ^= uint8_t(0x5A + i);
        few[old.size() - 300 + i / 2] += 3;
    }
    Bytes many = few;
    for (size_t i = 0; i < many.size(); i += 97)
        many[i] ^= uint8_t(i >> 3);
    const struct {
        const char* name;
        const Bytes& target;
        bool compact;
    } cases[] = {{"few changes", few, true}, {"many changes", many, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnsemblePatchReport report;
        const Bytes patch = Make(old, c.target, EnsemblePatchOptions(), &report);
        EXPECT_EQ(report.usedElements, 0u);
        Bytes result;
        ASSERT_EQ(Apply(old, patch, &result), PATCH_OK);
        EXPECT_TRUE(result == c.target);
        const std::vector<uint8_t> methods = BodyDiffMethods(patch);
        ASSERT_EQ(methods.size(), 3u);
        EXPECT_EQ(methods[0], kDiffUncompressed);
        if (c.compact) {
            // The element correction of no elements makes a few bytes: stored
            // uncompressed.
            EXPECT_EQ(methods[1], kDiffUncompressed);
            const Bytes blocks = WithAreasInBlocks(old, c.target, patch);
            ASSERT_EQ(Apply(old, blocks, &result), PATCH_OK);
            EXPECT_TRUE(result == c.target);
            EXPECT_LT(patch.size() + 100, blocks.size());
        } else {
            EXPECT_TRUE(patch == WithAreasInBlocks(old, c.target, patch));
        }
    }
}

// A patch between equal files costs its header and the coding of one long
// run of unchanged bytes, which grows little with the run: a file of half a
// MB or a quarter of one takes no more than one of a MB.
TEST(EnsemblePatchMaker, UnchangedFilesOfAnySizeMakeEquallySmallPatches)
{
    const Bytes large = RandomBytes(1u << 20, 777);
    const Bytes whole = Make(large, large, EnsemblePatchOptions(), nullptr);
    for (const size_t size : {size_t(256) << 10, size_t(512) << 10, size_t(720) << 10}) {
        SCOPED_TRACE(size);
        const Bytes part(large.begin(), large.begin() + long(size));
        const Bytes patch = Make(part, part, EnsemblePatchOptions(), nullptr);
        Bytes result;
        ASSERT_EQ(Apply(part, patch, &result), PATCH_OK);
        EXPECT_TRUE(result == part);
        EXPECT_LE(patch.size(), whole.size());
    }
}

// The maker works on several threads; its patch is the same bytes however
// they are scheduled: made alone and made by three makers at once. The files
// are large enough for the diff areas to be encoded in parts.
TEST(EnsemblePatchMaker, SamePatchWhateverTheTiming)
{
    Bytes changed = Filler(200000, 5);
    for (size_t i = 0; i < changed.size(); i += 997)
        changed[i] ^= 0x41;
    const Bytes old = Join({Filler(200000, 5), Fixture("x86_64_so"), Filler(150000, 6), Fixture("arm_exe")});
    const Bytes target = Join({changed, Fixture("x86_64_so_next"), Filler(150100, 6), Fixture("arm_exe_next")});
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "elements kept" : "smaller kept");
        const EnsemblePatchOptions options = keep ? KeepElements() : EnsemblePatchOptions();
        EnsemblePatchReport report;
        const Bytes alone = Make(old, target, options, &report);
        if (keep) {
            EXPECT_EQ(report.usedElements, 2u);
        }
        Bytes result;
        ASSERT_EQ(Apply(old, alone, &result), PATCH_OK);
        EXPECT_TRUE(result == target);

        std::vector<Bytes> together(3);
        std::vector<std::thread> makers;
        for (Bytes& patch : together)
            makers.emplace_back([&, options] {
                ByteSink sink;
                if (CreateEnsemblePatch(old.data(), old.size(), target.data(), target.size(), &sink, options)
                    == PATCH_OK)
                    patch = Contents(sink);
            });
        for (std::thread& maker : makers)
            maker.join();
        for (const Bytes& patch : together)
            EXPECT_TRUE(patch == alone);
    }
}
