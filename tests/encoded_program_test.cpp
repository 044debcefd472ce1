/*
 * Checks how an encoded program is built, written as numbered streams, read back and assembled
 * into an image. Some tests fill a program through its Put and Set calls, and others write the
 * stream bytes by hand, so the reader and the assembler also get input that the builder would not
 * produce. Helpers turn buffers into plain vectors, serialise stream lists and read them back. One
 * sample program, with its expected streams and image, ties writing, reading, copying and in-place
 * reading together. A program returned by a reader belongs to the test, which hands it to
 * DeleteEncodedProgram.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "encoded_program.h"

using namespace binpatch;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes a ByteSink as well as the program's own byte tables. The copy stays valid after the sink
// or program is gone, and gtest can compare and print it.
Bytes ToBytes(const CheckedBuffer<uint8_t>& buffer)
{
    return Bytes(buffer.begin(), buffer.end());
}

std::vector<uint32_t> Table(const CheckedBuffer<uint32_t>& table)
{
    return std::vector<uint32_t>(table.begin(), table.end());
}

// origin 0x1000, copy "ab", ELF relocation table, abs32 #1, rel32 #0,
// copy1 'c', ARM branch (form 2) to rel32 #1.
void FillSample(EncodedProgram& program)
{
    // The base enters only the abs32 values: label 1 at 0x1010 is stored in the image as 0x401010.
    program.set_image_base(0x400000);
    // Each ASSERT here leaves only this helper. The calling test goes on with a partly filled
    // program, so a failure at this point can cause further ones in the test.
    ASSERT_TRUE(program.SetAbs32LabelRva(0, 0x1000));
    ASSERT_TRUE(program.SetAbs32LabelRva(1, 0x1010));
    ASSERT_TRUE(program.SetRel32LabelRva(0, 0x2000));
    // Label 1 lies below label 0 on purpose: the table keeps index order rather than address
    // order, so its delta in stream 6 is negative.
    ASSERT_TRUE(program.SetRel32LabelRva(1, 0x1800));
    program.FinishLabels();
    const uint8_t ab[] = {'a', 'b'};
    const uint8_t c = 'c';
    ASSERT_TRUE(program.PutOrigin(0x1000));
    ASSERT_TRUE(program.PutCopy(2, ab));
    ASSERT_TRUE(program.PutElfRelocTable());
    ASSERT_TRUE(program.PutAbs32(1));
    ASSERT_TRUE(program.PutRel32(0));
    // A single byte that follows something other than a copy becomes op 2, which needs no entry in
    // the copy counts. That is why stream 7 of the sample holds just the count 2 for "ab".
    ASSERT_TRUE(program.PutCopy(1, &c));
    // The op itself carries the branch form: its top hex digit is one more than the form, here 3
    // for form 2. It takes its target from the rel32 indexes, as a plain rel32 does.
    ASSERT_TRUE(program.PutRel32Arm(0x30EB, 1));
}

// Numbers are varints of 7 bits a byte, lowest bits first, and each table starts with its count.
// The image base has no count: 0x80 0x80 0x80 0x02 is 2 << 21 = 0x400000. The last op, 0xEB 0x61,
// is 0x6B + (0x61 << 7) = 0x30EB. Label tables hold differences modulo 2^32, so going from 0x2000
// to 0x1800 gives 0xFFFFF800, written as 0x80 0xF0 0xFF 0xFF 0x0F.
const Bytes kSampleStreams[10] = {
    {0x80, 0x80, 0x80, 0x02, 0x01, 0x80, 0x20},              // image base, origins
    {0x07, 0x00, 0x01, 0x06, 0x04, 0x03, 0x02, 0xEB, 0x61},  // ops
    {0x03, 'a', 'b', 'c'},                                   // copy bytes
    {0x01, 0x01},                                            // abs32 indexes
    {0x02, 0x00, 0x01},                                      // rel32 indexes
    {0x02, 0x80, 0x20, 0x10},                                // abs32 RVAs, deltas
    {0x02, 0x80, 0x40, 0x80, 0xF0, 0xFF, 0xFF, 0x0F},        // rel32 RVAs, deltas
    {0x01, 0x02},                                            // copy counts
    {},
    {},
};

// Addresses run from the origin 0x1000, and the relocation entry does not advance them: after "ab"
// the abs32 sits at 0x1002, the rel32 at 0x1006, 'c' at 0x100A and the branch at 0x100B. ARM
// counts a branch from 8 bytes ahead, so the distance is 0x1800 - 0x1013 = 0x7ED, stored in words
// as 0x1FB.
const Bytes kSampleImage = {
    'a', 'b',
    0x02, 0x10, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, // the relocation entry of the abs32 site
    0x10, 0x10, 0x40, 0x00,                         // 0x1010 + image base
    0xF6, 0x0F, 0x00, 0x00,                         // 0x2000 - 4 - 0x1006
    'c',
    0xFB, 0x01, 0x00, 0xEB,                         // bl 0x1800 from 0x100B
};

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
// The same holds for the other helpers that return something.
Bytes Serialize(const std::vector<Bytes>& streams)
{
    ByteSinkSet set;
    // The stream count is part of what is tested: callers pass seven or eight streams to see
    // whether the reader can do without the last ones.
    set.SetCount(streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
    ByteSink out;
    EXPECT_TRUE(set.SerializeTo(&out));
    return ToBytes(out);
}

// Reads a program from the given streams; null when reading fails.
EncodedProgram* ReadStreams(const Bytes& serialized)
{
    ByteSourceSet set;
    EXPECT_TRUE(set.Init(serialized.data(), serialized.size()));
    // Starts from a non-null dummy, so a null result after a failure proves that the reader itself
    // cleared the pointer.
    EncodedProgram* program = reinterpret_cast<EncodedProgram*>(1);
    const PatchStatus status = ReadEncodedProgram(&set, &program);
    // Status and pointer must agree: a program comes back exactly when the status is PATCH_OK.
    EXPECT_EQ(status == PATCH_OK, program != nullptr);
    EXPECT_TRUE(status == PATCH_OK || status == PATCH_READ_PROGRAM_FAILED);
    // The program outlives the source set, and in WriteAndRead the serialised bytes too, so this
    // helper works only with the reader that copies its tables.
    return program;
}

// Writes the program as a stream set and reads it back.
EncodedProgram* WriteAndRead(EncodedProgram& program)
{
    ByteSinkSet set;
    EXPECT_EQ(WriteEncodedProgram(&program, &set), PATCH_OK);
    ByteSink serialized;
    EXPECT_TRUE(set.SerializeTo(&serialized));
    return ReadStreams(ToBytes(serialized));
}

// Returns whatever reached the sink even when assembly fails, so callers have to check ok
// separately from the bytes.
Bytes Assemble(EncodedProgram& program, bool* ok)
{
    ByteSink out;
    *ok = AssembleEncodedProgram(&program, &out) == PATCH_OK;
    return ToBytes(out);
}

// The smallest set the reader accepts: image base 0 and no origins in stream 0, a zero count in
// streams 1 to 7, and nothing in 8 and 9. Tests replace single streams, so a failure can be traced
// to the stream they changed.
std::vector<Bytes> MinimalStreams()
{
    return {{0, 0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {}, {}};
}

} // namespace

TEST(EncodedProgram, WritesTheTenStreamForm)
{
    // A program that is only written and releases its tables as it goes
    // writes the same streams.
    for (bool release : {false, true}) {
        EncodedProgram program;
        FillSample(program);
        ByteSinkSet set;
        ASSERT_EQ(release ? WriteAndReleaseEncodedProgram(&program, &set) : WriteEncodedProgram(&program, &set),
                  PATCH_OK);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(ToBytes(*set.stream(i)), kSampleStreams[i]) << "stream " << i << (release ? ", released" : "");
        // Plain writing leaves the tables in place, so the program can still be assembled, as the
        // round trip test does. The releasing form leaves ops and copy bytes empty.
        EXPECT_EQ(program.ops().empty(), release);
        EXPECT_EQ(program.copy_bytes().empty(), release);
    }
}

TEST(EncodedProgram, AssemblesTheSample)
{
    EncodedProgram program;
    FillSample(program);
    bool ok = false;
    EXPECT_EQ(Assemble(program, &ok), kSampleImage);
    EXPECT_TRUE(ok);
    // The recorded site is the address of the abs32 value itself: origin 0x1000 plus the two
    // copied bytes.
    EXPECT_EQ(Table(program.abs32_relocs()), (std::vector<uint32_t>{0x1002}));
}

TEST(EncodedProgram, WriteReadRoundTrip)
{
    EncodedProgram original;
    FillSample(original);
    const uint8_t more[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(original.PutOrigin(0x3000));
    ASSERT_TRUE(original.PutCopy(5, more));
    // The sample already holds an ELF table. One table of each family may stand in a program; it
    // is a second of the same family that assembly refuses.
    ASSERT_TRUE(original.PutPeRelocTable(WIN_32_X64));
    ASSERT_TRUE(original.PutAbs32(0));
    ASSERT_TRUE(original.PutRel32Arm(0x44F7, 0));

    EncodedProgram* copy = WriteAndRead(original);
    ASSERT_NE(copy, nullptr);

    // The tables are compared one by one before the images, so a failure names the table that was
    // lost or changed.
    EXPECT_EQ(copy->image_base(), original.image_base());
    EXPECT_EQ(Table(copy->rel32_rvas()), Table(original.rel32_rvas()));
    EXPECT_EQ(Table(copy->abs32_rvas()), Table(original.abs32_rvas()));
    EXPECT_EQ(Table(copy->ops()), Table(original.ops()));
    EXPECT_EQ(Table(copy->origins()), Table(original.origins()));
    EXPECT_EQ(Table(copy->copy_counts()), Table(original.copy_counts()));
    EXPECT_EQ(ToBytes(copy->copy_bytes()), ToBytes(original.copy_bytes()));
    EXPECT_EQ(Table(copy->rel32_ix()), Table(original.rel32_ix()));
    EXPECT_EQ(Table(copy->abs32_ix()), Table(original.abs32_ix()));

    bool okOriginal = false;
    bool okCopy = false;
    const Bytes image = Assemble(original, &okOriginal);
    EXPECT_TRUE(okOriginal);
    EXPECT_EQ(Assemble(*copy, &okCopy), image);
    EXPECT_TRUE(okCopy);
    DeleteEncodedProgram(copy);
}

TEST(EncodedProgram, ReadsTheSampleStreams)
{
    EncodedProgram* program = ReadStreams(
        Serialize(std::vector<Bytes>(std::begin(kSampleStreams), std::end(kSampleStreams))));
    ASSERT_NE(program, nullptr);
    bool ok = false;
    EXPECT_EQ(Assemble(*program, &ok), kSampleImage);
    EXPECT_TRUE(ok);
    DeleteEncodedProgram(program);
}

TEST(EncodedProgram, KeepsOnlyTheLow32BitsOfTheImageBase)
{
    EncodedProgram program;
    // Bit 32 must drop out: 0x10 + 0x100400000 is cut to 0x00400010 in the image, and the base
    // read back is 0x400000.
    program.set_image_base(0x100400000ull);
    ASSERT_TRUE(program.SetAbs32LabelRva(0, 0x10));
    ASSERT_TRUE(program.PutAbs32(0));
    bool ok = false;
    EXPECT_EQ(Assemble(program, &ok), (Bytes{0x10, 0x00, 0x40, 0x00}));
    EXPECT_TRUE(ok);

    EncodedProgram* copy = WriteAndRead(program);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->image_base(), 0x400000u);
    DeleteEncodedProgram(copy);
}

TEST(EncodedProgram, MergesNeighbouringCopies)
{
    EncodedProgram program;
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(program.PutCopy(1, &bytes[0]));
    ASSERT_TRUE(program.PutCopy(1, &bytes[1]));
    ASSERT_TRUE(program.PutCopy(1, &bytes[2]));
    // The first one-byte copy cannot stay the short op 2 once another follows: the three calls end
    // as one op 1 with count 3.
    EXPECT_EQ(Table(program.ops()), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Table(program.copy_counts()), (std::vector<uint32_t>{3}));

    ASSERT_TRUE(program.PutOrigin(0));
    // An origin ends the run, so this copy starts an op of its own. With length zero it is op 1
    // with a count of 0, as op 2 stands for exactly one byte.
    ASSERT_TRUE(program.PutCopy(0, bytes));
    EXPECT_EQ(Table(program.ops()), (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_EQ(Table(program.copy_counts()), (std::vector<uint32_t>{3, 0}));
    // The empty copy is still open to merging, so its count grows from 0 to 2 and no new op
    // appears.
    ASSERT_TRUE(program.PutCopy(2, bytes));
    EXPECT_EQ(Table(program.copy_counts()), (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(ToBytes(program.copy_bytes()), (Bytes{1, 2, 3, 1, 2}));
    // A merged count beyond 32 bits is refused before any byte is read.
    EXPECT_FALSE(program.PutCopy(0xFFFFFFFEu, bytes));
    EXPECT_EQ(Table(program.copy_counts()), (std::vector<uint32_t>{3, 2}));
}

TEST(EncodedProgram, AssemblesCopiesOfNothing)
{
    // Copies of no bytes in a program that copies nothing at all, into an
    // output with no array yet and into one with room.
    for (bool room : {false, true}) {
        EncodedProgram program;
        ASSERT_TRUE(program.PutOrigin(0x1000));
        ASSERT_TRUE(program.PutCopy(0, nullptr));
        // The origin between the two empty copies keeps them from merging, so assembly meets two
        // separate copies of nothing.
        ASSERT_TRUE(program.PutOrigin(0x2000));
        ASSERT_TRUE(program.PutCopy(0, nullptr));
        ByteSink out;
        if (room) {
            ASSERT_TRUE(out.Reserve(16));
        }
        EXPECT_EQ(AssembleEncodedProgram(&program, &out), PATCH_OK);
        EXPECT_TRUE(out.empty());
    }
}

TEST(EncodedProgram, FinishLabelsFillsHolesWithThePreviousEntry)
{
    EncodedProgram program;
    // Setting index 1 first grows the table to two entries and marks the skipped one 0xFFFFFFFF
    // until FinishLabels runs.
    ASSERT_TRUE(program.SetRel32LabelRva(1, 0x1000));
    ASSERT_TRUE(program.SetRel32LabelRva(3, 0x2000));
    ASSERT_TRUE(program.SetAbs32LabelRva(2, 0x30));
    EXPECT_EQ(Table(program.rel32_rvas()),
              (std::vector<uint32_t>{0xFFFFFFFF, 0x1000, 0xFFFFFFFF, 0x2000}));
    program.FinishLabels();
    // A hole takes the entry before it, which makes its delta 0 when written. A hole at the start
    // has no entry before it and becomes 0.
    EXPECT_EQ(Table(program.rel32_rvas()), (std::vector<uint32_t>{0, 0x1000, 0x1000, 0x2000}));
    EXPECT_EQ(Table(program.abs32_rvas()), (std::vector<uint32_t>{0, 0, 0x30}));
    // A negative index is refused.
    EXPECT_FALSE(program.SetRel32LabelRva(-1, 0));
}

namespace {

// Three abs32 sites at 0x3000, 0x1010, 0x1008 (in that order) pointing to a
// label at 0x5000, behind a relocation-table op.
Bytes AssembleRelocationExample(uint32_t relocOp, uint64_t imageBase)
{
    EncodedProgram program;
    program.set_image_base(imageBase);
    EXPECT_TRUE(program.SetAbs32LabelRva(0, 0x5000));
    const uint8_t head = 0x90;
    // One byte ahead of the table shows that the table lands at the place of its op and not at the
    // start of the image.
    EXPECT_TRUE(program.PutCopy(1, &head));
    // The numbers are the ops as they appear in stream 1, each mapped to the call that emits it; 7
    // is left for the last branch.
    if (relocOp == 5)
        EXPECT_TRUE(program.PutPeRelocTable(WIN_32_X86));
    else if (relocOp == 8)
        EXPECT_TRUE(program.PutPeRelocTable(WIN_32_X64));
    else if (relocOp == 6)
        EXPECT_TRUE(program.PutElfRelocTable());
    else
        EXPECT_TRUE(program.PutElfArmRelocTable());
    // The sites come after the table op, yet the table stands before them in the output, so its
    // contents depend on ops further on.
    for (uint32_t site : {0x3000u, 0x1010u, 0x1008u}) {
        EXPECT_TRUE(program.PutOrigin(site));
        EXPECT_TRUE(program.PutAbs32(0));
    }
    bool ok = false;
    Bytes image = Assemble(program, &ok);
    EXPECT_TRUE(ok);
    // The first two sites, 0x3000 and 0x1010, are sorted, while the last one, 0x1008, stays at the
    // end although it is the smallest.
    EXPECT_EQ(Table(program.abs32_relocs()), (std::vector<uint32_t>{0x1010, 0x3000, 0x1008}));
    return image;
}

} // namespace

TEST(EncodedProgram, RelocationTablesSortAllButTheLastEntry)
{
    // Each site holds the label plus the image base: 0x5000 + 0x400000 = 0x405000.
    const Bytes sites = {0x00, 0x50, 0x40, 0x00, 0x00, 0x50, 0x40, 0x00, 0x00, 0x50, 0x40, 0x00};
    struct Case {
        uint32_t op;
        Bytes table;
    };
    // A PE block is page, size and 16-bit entries of type << 12 plus offset: site 0x1010 gives
    // page 0x1000 and entry 0x3010, or 0xA010 for x64. The pages 0x1000, 0x3000, 0x1000 make three
    // blocks, since a page that returns later is not joined to its earlier block. An ELF entry is
    // the site and a type, 8 for op 6 and 0x17 for op 7.
    const Case cases[] = {
        // Three PE blocks, each with one entry padded by a zero entry.
        {5, {0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x30, 0x00, 0x00,
             0x00, 0x30, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00,
             0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x30, 0x00, 0x00}},
        {8, {0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 0xA0, 0x00, 0x00,
             0x00, 0x30, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00,
             0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0xA0, 0x00, 0x00}},
        {6, {0x10, 0x10, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00,
             0x08, 0x00, 0x00, 0x00, 0x08, 0x10, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
        {7, {0x10, 0x10, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00,
             0x17, 0x00, 0x00, 0x00, 0x08, 0x10, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op);
        Bytes expected = {0x90};
        expected.insert(expected.end(), c.table.begin(), c.table.end());
        expected.insert(expected.end(), sites.begin(), sites.end());
        EXPECT_EQ(AssembleRelocationExample(c.op, 0x400000), expected);
    }
}

TEST(EncodedProgram, PeBlockWithEvenEntriesIsNotPadded)
{
    EncodedProgram program;
    ASSERT_TRUE(program.SetAbs32LabelRva(0, 0));
    ASSERT_TRUE(program.PutPeRelocTable(WIN_32_X86));
    ASSERT_TRUE(program.PutOrigin(0x2004));
    ASSERT_TRUE(program.PutAbs32(0));
    ASSERT_TRUE(program.PutAbs32(0));
    bool ok = false;
    // The second abs32 follows directly at 0x2008, so one block holds both entries and its size is
    // 8 + 2 * 2 = 0x0C with no zero entry. Label and image base are both 0, which leaves the sites
    // zero.
    EXPECT_EQ(Assemble(program, &ok),
              (Bytes{0x00, 0x20, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x04, 0x30, 0x08, 0x30,
                     0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(ok);
}

TEST(EncodedProgram, AssemblesThumbBranchesFirstHalfwordFirst)
{
    EncodedProgram program;
    ASSERT_TRUE(program.SetRel32LabelRva(0, 0x1004));
    ASSERT_TRUE(program.PutOrigin(0x1000));
    ASSERT_TRUE(program.PutRel32Arm(0x44F7, 0)); // bl, form 3
    ASSERT_TRUE(program.PutRel32Arm(0x10D0, 0)); // beq, form 0
    bool ok = false;
    // bl +0 is F000 F800; beq at 0x1004 to 0x1004 is D0FE.
    EXPECT_EQ(Assemble(program, &ok), (Bytes{0x00, 0xF0, 0x00, 0xF8, 0xFE, 0xD0}));
    EXPECT_TRUE(ok);
}

TEST(EncodedProgram, AssemblyRefusesBrokenPrograms)
{
    // Each pair names a stream and the content that replaces it in the minimal set.
    struct Case {
        const char* name;
        std::vector<std::pair<int, Bytes>> streams;
        bool assembles;
    };
    // All of these must be read without complaint, since the faults show only when ops are matched
    // with their tables. Cases for a bad op also supply a valid rel32 label and index, so that a
    // missing label cannot be the reason for the refusal. Data left unused is refused for copies,
    // counts and indexes, but a spare origin is accepted.
    const Case cases[] = {
        {"control", {{1, {0x01, 0x02}}, {2, {0x01, 0x41}}}, true},
        {"unused origin", {{0, {0x00, 0x01, 0x00}}}, true},
        {"missing origin", {{0, {0x00, 0x01, 0x00}}, {1, {0x02, 0x00, 0x00}}}, false},
        {"missing copy byte", {{1, {0x01, 0x02}}}, false},
        {"copy beyond the bytes", {{1, {0x01, 0x01}}, {7, {0x01, 0x05}}, {2, {0x01, 0x41}}}, false},
        {"rel32 label out of range", {{1, {0x01, 0x03}}, {4, {0x01, 0x00}}}, false},
        {"abs32 label out of range",
         {{1, {0x01, 0x04}}, {3, {0x01, 0x01}}, {5, {0x01, 0x00}}}, false},
        {"op 9", {{1, {0x01, 0x09}}, {4, {0x01, 0x00}}, {6, {0x01, 0x00}}}, false},
        {"ARM tag 0x6000", {{1, {0x01, 0x80, 0xC0, 0x01}}, {4, {0x01, 0x00}}, {6, {0x01, 0x00}}},
         false},
        {"two PE tables", {{1, {0x02, 0x05, 0x08}}}, false},
        {"two ELF tables", {{1, {0x02, 0x06, 0x07}}}, false},
        {"unused copy byte", {{2, {0x01, 0x41}}}, false},
        {"unused copy count", {{7, {0x01, 0x00}}}, false},
        {"unused abs32 index", {{3, {0x01, 0x00}}, {5, {0x01, 0x00}}}, false},
        {"unused rel32 index", {{4, {0x01, 0x00}}, {6, {0x01, 0x00}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> streams = MinimalStreams();
        for (const auto& entry : c.streams)
            streams[entry.first] = entry.second;
        EncodedProgram* program = ReadStreams(Serialize(streams));
        ASSERT_NE(program, nullptr);
        ByteSink out;
        EXPECT_EQ(AssembleEncodedProgram(program, &out),
                  c.assembles ? PATCH_OK : PATCH_ASSEMBLY_FAILED);
        DeleteEncodedProgram(program);
    }
}

TEST(EncodedProgram, ReadingRejectsCorruptStreams)
{
    struct Case {
        const char* name;
        int stream;
        Bytes content;
        bool accepted;
    };
    // Every case but those marked accepted must fail in the reader already. The op limit is
    // checked on both sides: 0x80 0x80 0x04 is 4 << 14 = 0x10000 and is refused, while 0xFF 0xFF
    // 0x03 is 0xFFFF and passes, as reading does not ask whether an op is known. Bytes left over
    // count as an error in stream 8 but not in stream 9.
    const Case cases[] = {
        {"minimal", -1, {}, true},
        {"byte left in stream 8", 8, {0}, false},
        {"byte left in stream 9", 9, {0}, true},
        {"no image base", 0, {}, false},
        {"byte left in stream 0", 0, {0, 0, 0}, false},
        {"absurd count", 5, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false},
        {"count beyond the bytes left", 6, {0x03, 0x01, 0x01}, false},
        {"truncated varint", 3, {0x01, 0x80}, false},
        {"copy bytes short", 2, {0x04, 1, 2, 3}, false},
        {"copy bytes absurd count", 2, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1}, false},
        {"op above 0xFFFF", 1, {0x01, 0x80, 0x80, 0x04}, false},
        {"op 0xFFFF", 1, {0x01, 0xFF, 0xFF, 0x03}, true},
        {"empty ops stream", 1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> streams = MinimalStreams();
        if (c.stream >= 0)
            streams[c.stream] = c.content;
        EncodedProgram* program = ReadStreams(Serialize(streams));
        EXPECT_EQ(program != nullptr, c.accepted);
        // The pointer is null for the rejected cases, so the delete call has to accept null.
        DeleteEncodedProgram(program);
    }
}

TEST(EncodedProgram, ReadingNeedsTheStreamsItReads)
{
    std::vector<Bytes> streams = MinimalStreams();
    // Seven streams lack the copy counts in stream 7. With eight the set is complete enough,
    // because streams 8 and 9 may be absent.
    streams.resize(7);
    EXPECT_EQ(ReadStreams(Serialize(streams)), nullptr);
    streams = MinimalStreams();
    streams.resize(8);
    EncodedProgram* program = ReadStreams(Serialize(streams));
    EXPECT_NE(program, nullptr);
    DeleteEncodedProgram(program);
}

TEST(EncodedProgram, PeBlockHoldsAtMost4092Entries)
{
    for (uint32_t sites : {4092u, 4093u}) {
        SCOPED_TRACE(sites);
        EncodedProgram program;
        ASSERT_TRUE(program.SetAbs32LabelRva(0, 0));
        ASSERT_TRUE(program.PutPeRelocTable(WIN_32_X86));
        for (uint32_t n = 0; n < sites; ++n) {
            // Repeating the same origin puts every site on page 0x7000, so all entries have to
            // share one block, and duplicates are kept.
            ASSERT_TRUE(program.PutOrigin(0x7000));
            ASSERT_TRUE(program.PutAbs32(0));
        }
        ByteSink out;
        const PatchStatus status = AssembleEncodedProgram(&program, &out);
        if (sites == 4092) {
            ASSERT_EQ(status, PATCH_OK);
            // The largest block is 8 + 2 * 4092 = 8192 bytes, hence the size field 0x2000 below.
            // After it come 4092 sites of 4 bytes each.
            ASSERT_EQ(out.size(), 8u + 2 * 4092 + 4 * 4092);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 8),
                      (Bytes{0x00, 0x70, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00}));
        } else {
            EXPECT_EQ(status, PATCH_ASSEMBLY_FAILED);
        }
    }
}

namespace {

// What reading a serialised set gives, and then assembling the program read:
// the read status, the assembly status and the bytes assembled.
struct ReadOutcome {
    PatchStatus read = PATCH_OK;
    // Stays PATCH_OK with no bytes when reading fails, so two failed reads compare equal if their
    // read status does.
    PatchStatus assembly = PATCH_OK;
    Bytes bytes;
    std::vector<uint32_t> abs32Relocs;
};

ReadOutcome ReadAndAssemble(const Bytes& serialized, bool inPlace)
{
    ReadOutcome outcome;
    ByteSourceSet set;
    EXPECT_TRUE(set.Init(serialized.data(), serialized.size()));
    EncodedProgram* program = nullptr;
    outcome.read = inPlace ? ReadEncodedProgramInPlace(&set, &program) : ReadEncodedProgram(&set, &program);
    if (!program)
        return outcome;
    ByteSink out;
    // Assembly, the copies of its results and the delete all happen while the set and its bytes
    // are alive, as a program read in place may still refer to them.
    outcome.assembly = AssembleEncodedProgram(program, &out, 64);
    outcome.bytes = ToBytes(out);
    // Taken after assembly, which fills this table, and before the program that owns it is
    // deleted.
    outcome.abs32Relocs = Table(program->abs32_relocs());
    DeleteEncodedProgram(program);
    return outcome;
}

} // namespace

// The copying reader serves as the reference: each altered set must give the same statuses, bytes
// and relocation sites through both readers, whether or not it is valid.
TEST(EncodedProgram, ReadingInPlaceAcceptsAndAssemblesAsReadingCopies)
{
    const std::vector<Bytes> sample(kSampleStreams, kSampleStreams + 10);
    struct Case {
        const char* name;
        std::function<void(std::vector<Bytes>&)> change;
    };
    // Each change works on a fresh copy of the sample. For the ARM tag, byte 8 of the ops stream
    // goes from 0x61 to 0x01, which turns the op 0x30EB into 0x00EB. A copy count of 3 uses up
    // 'a', 'b' and 'c', so the later one-byte copy finds nothing left.
    std::vector<Case> cases = {
        {"sample", [](std::vector<Bytes>&) {}},
        {"op above 16 bits", [](std::vector<Bytes>& s) { s[1] = {0x01, 0x80, 0x80, 0x04}; }},
        {"unknown ARM tag", [](std::vector<Bytes>& s) { s[1][8] = 0x01; }},
        {"count beyond the bytes", [](std::vector<Bytes>& s) { s[3] = {0x05, 0x01}; }},
        {"copy count beyond the copied bytes", [](std::vector<Bytes>& s) { s[7] = {0x01, 0x03}; }},
        {"label index outside its table", [](std::vector<Bytes>& s) { s[4] = {0x02, 0x02, 0x01}; }},
        {"unused copied byte", [](std::vector<Bytes>& s) { s[2] = {0x04, 'a', 'b', 'c', 'd'}; }},
        {"eight streams", [](std::vector<Bytes>& s) { s.resize(8); }},
        {"unfinished varint", [](std::vector<Bytes>& s) { s[4] = {0x02, 0x00, 0x81}; }},
    };
    for (size_t i = 0; i < 10; ++i) {
        // The index is captured by value because the change runs only after this loop has ended.
        cases.push_back({"a byte more in a stream", [i](std::vector<Bytes>& s) { s[i].push_back(0); }});
        // Streams 8 and 9 of the sample are empty, and pop_back on an empty vector is undefined.
        if (!sample[i].empty())
            cases.push_back({"a byte less in a stream", [i](std::vector<Bytes>& s) { s[i].pop_back(); }});
    }
    for (size_t n = 0; n < cases.size(); ++n) {
        std::vector<Bytes> streams = sample;
        cases[n].change(streams);
        const Bytes serialized = Serialize(streams);
        const ReadOutcome copied = ReadAndAssemble(serialized, false);
        const ReadOutcome inPlace = ReadAndAssemble(serialized, true);
        SCOPED_TRACE(std::string(cases[n].name) + ", case " + std::to_string(n));
        EXPECT_EQ(inPlace.read, copied.read);
        EXPECT_EQ(inPlace.assembly, copied.assembly);
        EXPECT_EQ(inPlace.bytes, copied.bytes);
        EXPECT_EQ(inPlace.abs32Relocs, copied.abs32Relocs);
    }
    // The sample itself goes through both readers whole.
    const ReadOutcome whole = ReadAndAssemble(Serialize(sample), true);
    EXPECT_EQ(whole.assembly, PATCH_OK);
    EXPECT_EQ(whole.bytes, kSampleImage);
}

TEST(EncodedProgram, NumbersReferencedTargetsAsLabelsAddedOneByOne)
{
    // Targets close together (numbered through a bitmap), spread over the
    // whole address space (numbered through sorting), repeated, and at the
    // edges of 64-address words.
    const std::vector<std::vector<uint32_t>> cases = {
        {},
        {7},
        {0x1040, 0x1000, 0x1040, 0x103F, 0x1000, 0x107F, 0x1080},
        {0, 0xFFFFFFFFu, 0x80000000u, 0, 0xFFFFFFFFu},
        {63, 64, 0, 127, 128, 64, 65},
    };
    std::vector<uint32_t> dense;
    // Since 3001 is prime, the first 3001 steps reach each remainder once in scattered order, and
    // the other 1999 repeat some. That gives 5000 references to 3001 labels, 3 addresses apart.
    for (uint32_t i = 0; i < 5000; ++i)
        dense.push_back(0x400000 + (i * 7919) % 3001 * 3);
    std::vector<std::vector<uint32_t>> all = cases;
    all.push_back(dense);
    for (const std::vector<uint32_t>& targets : all) {
        EncodedProgram program;
        for (uint32_t target : targets) {
            // Here the calls take target addresses instead of label indexes;
            // NumberReferencedLabels later replaces them with indexes into the tables it builds.
            ASSERT_TRUE(program.PutRel32(target));
            // The complement reverses the order of the targets, so the two kinds need different
            // numberings and a mix-up between them would show.
            ASSERT_TRUE(program.PutAbs32(~target));
        }
        ASSERT_TRUE(program.NumberReferencedLabels());
        for (int kind = 0; kind < 2; ++kind) {
            // Builds the expected result the simple way: the map drops duplicates and iterates in
            // ascending order, so a label's number is its rank. For the targets 0x1040, 0x1000,
            // 0x1040, 0x103F, 0x1000, 0x107F, 0x1080 the rel32 indexes are 2, 0, 2, 1, 0, 3, 4.
            std::map<uint32_t, uint32_t> numbers;
            for (uint32_t target : targets)
                numbers[kind == 0 ? target : ~target] = 0;
            std::vector<uint32_t> labels;
            for (auto& entry : numbers) {
                entry.second = static_cast<uint32_t>(labels.size());
                labels.push_back(entry.first);
            }
            // The indexes keep the order of the references, repeats included, while the label
            // table is sorted and free of duplicates.
            std::vector<uint32_t> indexes;
            for (uint32_t target : targets)
                indexes.push_back(numbers[kind == 0 ? target : ~target]);
            EXPECT_EQ(Table(kind == 0 ? program.rel32_rvas() : program.abs32_rvas()), labels);
            EXPECT_EQ(Table(kind == 0 ? program.rel32_ix() : program.abs32_ix()), indexes);
        }
    }
}
