/*
 * Packs a file into a container, either compressed as it is or, where executables are found in it,
 * as encoded programs plus a diff. PackFile maps the input, collects the images to preprocess, and
 * has PackPreprocessed build the container in memory. UnpacksToInput then decodes that container
 * and compares it with the input; if either step fails, the plain form is built instead. The
 * output path is opened only when a complete container is ready, so failures before that leave it
 * alone.
 */
#include "packfile.h"

#include "binarydiff.h"
#include "crc.h"
#include "disassembled_program.h"
#include "encoded_program.h"
#include "executable_detection.h"
#include "executablekind.h"
#include "logerror.h"
#include "lzmaioout.h"
#include "packedfile.h"
#include "writewholefile.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace binpatch {

bool WritePackedHeader(ByteSink* sink, uint32_t crc)
{
    if (!sink->WriteVarint32(kPackedFileMagic))
        return LogErrorAndFail("could not write magic");
    if (!sink->WriteVarint32(crc))
        return LogErrorAndFail("could not write crc");
    return true;
}

// Writes magic, CRC, directive and block in the order in which UnpackPackedFile reads them.
// Whatever out already holds stays in front, so it has to come in empty.
bool PackFilePlain(MappedFile& input, ByteSink& out, uint32_t crc)
{
    if (!WritePackedHeader(&out, crc))
        return false;
    if (!out.WriteVarint32(kDirectivePlain))
        return LogErrorAndFail("could not write preprocess directive");
    if (!WriteLzma2Block(input.Data(), input.Length(), &out))
        return LogErrorAndFail("could not compress file");
    return true;
}

namespace {

// One executable image of the file being packed.
struct PackedImage {
    // Counted from the start of the whole file.
    uint64_t offset;
    // The slice size from the fat header, or the length that detection reported when the file is a
    // single image.
    uint64_t length;
    // Used only for the debug log line; disassembly works from the bytes alone.
    ExecutableKind kind;
};

// The fields of a fat header are big-endian whatever the host: bytes 00 00 10 00 give 4096.
uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The slices of a fat Mach-O file that detection accepts; false when the file
// is no fat file or its split is abandoned.
bool SplitFatFile(const uint8_t* data, uint64_t length, std::vector<PackedImage>* images)
{
    static const uint8_t kFatMagic[] = {0xCA, 0xFE, 0xBA, 0xBE};
    if (length < kFatSplitMinLength || std::memcmp(data, kFatMagic, 4) != 0)
        return false;
    const uint32_t slices = BigEndian32(data + 4);
    if (slices > kFatSplitMaxSlices)
        return false;
    std::vector<PackedImage> found;
    for (uint32_t i = 0; i < slices; ++i) {
        // An 8-byte header is followed by 20-byte records with the offset at byte 8 and the size
        // at byte 12. For slice 1 the record starts at 28, so its offset is read at 36 and its
        // size at 40.
        const uint8_t* record = data + 8 + 20 * uint64_t(i);
        const uint64_t offset = BigEndian32(record + 8);
        const uint64_t size = BigEndian32(record + 12);
        // Both values come from 32-bit fields but are held in 64 bits, so the sum cannot wrap.
        if (offset + size > length)
            return false;
        // An empty slice holds no byte, so it overlaps nothing.
        for (const PackedImage& before : found) {
            // Half-open ranges: a slice of 4096 bytes at 4096 and another starting at 8192 touch
            // without overlapping.
            if (size != 0 && offset < before.offset + before.length && before.offset < offset + size)
                return false;
        }
        ExecutableKind kind = UNKNOWN;
        size_t detected = 0;
        // A slice that detection does not accept is passed over, not an error; its bytes reach the
        // container through the diff.
        if (DetectExecutableKind(data + offset, static_cast<size_t>(size), &kind, &detected) != PATCH_OK)
            continue;
        if (detected > size)
            return false;
        found.push_back(PackedImage{offset, size, kind});
    }
    // With no usable slice the caller goes on to try the file as one image.
    if (found.empty())
        return false;
    *images = found;
    return true;
}

// Appends a preprocessed container of the input with its images; false after
// logging the failing step.
bool PackPreprocessed(const uint8_t* data, uint64_t length, uint32_t crc, const std::vector<PackedImage>& images,
                      ByteSink* out)
{
    if (!WritePackedHeader(out, crc))
        return false;
    if (!out->WriteVarint32(kDirectiveDisAndDiff))
        return LogErrorAndFail("could not write preprocess directive");
    // One stream for each program and a last one for the diff: two images fill streams 0 and 1,
    // and the diff goes into stream 2. UnpackDisAndDiff relies on the diff being last.
    ByteSinkSet container;
    container.SetCount(images.size() + 1);
    ByteSink assembled;
    for (uint64_t i = 0; i < images.size(); ++i) {
        DisassembledProgram* program = nullptr;
        if (DisassembleExecutable(data + images[i].offset, static_cast<size_t>(images[i].length), &program)
            != PATCH_OK) {
            LogWrite("could not parse file", LogLevel_WARNING, std::string(), 0);
            return false;
        }
        if (TrimProgramLabels(program) != PATCH_OK) {
            DeleteDisassembledProgram(program);
            return LogErrorAndFail("could not trim labels");
        }
        EncodedProgram* encoded = nullptr;
        const PatchStatus encodedStatus = EncodeDisassembledProgram(program, &encoded);
        // Deleted before the status is looked at, so the program is freed on both paths.
        DeleteDisassembledProgram(program);
        if (encodedStatus != PATCH_OK)
            return LogErrorAndFail("could not encode program");
        ByteSinkSet programStreams;
        // Failures are noted here and not returned at once, so that encoded is deleted at one
        // place whichever step stops the chain.
        const char* failure = nullptr;
        if (WriteEncodedProgram(encoded, &programStreams) != PATCH_OK)
            failure = "could not write encode program";
        else if (!programStreams.SerializeTo(container.stream(i)))
            failure = "could not combine streams";
        else if (AssembleEncodedProgram(encoded, &assembled) != PATCH_OK)
            failure = "could not assemble program";
        DeleteEncodedProgram(encoded);
        if (failure)
            return LogErrorAndFail(failure);
    }
    // The diff starts from the reassembled images, not from the original slices, because those are
    // all the unpacker has. It also makes up for any bytes that assembly does not reproduce and
    // for those outside the images.
    ByteSource old(assembled);
    ByteSource input(data, length);
    if (!CreateBinaryDiff(&old, &input, container.stream(images.size()), false, kDiffUncompressed))
        return LogErrorAndFail("could not generate diff");
    // The diff is already in the container, so the images can go before the body and its
    // compressed form need memory.
    assembled.Release();
    ByteSink body;
    if (!container.SerializeTo(&body))
        return LogErrorAndFail("could not combine dis and dif");
    if (!WriteLzma2Block(body.data(), body.size(), out))
        return LogErrorAndFail("could not compress file");
    return true;
}

// True when the preprocessed container unpacks to the input again.
bool UnpacksToInput(const ByteSink& container, const uint8_t* data, uint64_t length, uint32_t crc)
{
    // Runs the same decoder as unpacking, with the input's own length as the size limit, so a
    // container that would break the body or image bounds at that limit is turned down here too.
    ByteSource in(container);
    uint32_t magic = 0;
    uint32_t storedCrc = 0;
    uint32_t directive = 0;
    if (!in.ReadVarint32(&magic) || !in.ReadVarint32(&storedCrc) || !in.ReadVarint32(&directive)
        || magic != kPackedFileMagic || storedCrc != crc || directive != kDirectiveDisAndDiff)
        return false;
    ByteSink rebuilt;
    return UnpackDisAndDiff(&in, &rebuilt, length) && rebuilt.size() == length
        && std::memcmp(rebuilt.data(), data, length) == 0;
}

} // namespace

bool PackFile(const char* inputPath, const char* packedPath, bool preprocess)
{
    try {
        MappedFile input(inputPath, 0, MappedFile::kAccessNormal);
        if (!input.IsValid())
            return LogErrorAndFail("could not open file");
        const uint8_t* data = input.Data();
        const uint64_t length = input.Length();
        // A container's sizes are 32-bit.
        if (length > kPackedFileSizeMax)
            return LogErrorAndFail("file too large to pack");
        const uint32_t crc = ComputeCrc32(data, length);
        ByteSink out;
        bool packed = false;
        std::vector<PackedImage> images;
        // The whole file is tried as one image only when the split gave none. Bytes beyond the
        // detected length are then left to the diff.
        if (preprocess && length <= kPackedFileSizeMax && !SplitFatFile(data, length, &images)) {
            ExecutableKind kind = UNKNOWN;
            size_t detected = 0;
            if (DetectExecutableKind(data, static_cast<size_t>(length), &kind, &detected) == PATCH_OK)
                images.push_back(PackedImage{0, detected, kind});
        }
        if (!images.empty()) {
            for (const PackedImage& image : images)
                LogWrite("detected " + ExecutableKindName(image.kind), LogLevel_DEBUG, std::string(), 0);
            packed = PackPreprocessed(data, length, crc, images, &out) && UnpacksToInput(out, data, length, crc);
            if (!packed) {
                LogWrite("falling back to default compression", LogLevel_WARNING, std::string(), 0);
                // The failed attempt may have left a partial container or a sink in its failed
                // state; the plain container needs a fresh one.
                out = ByteSink();
            }
        }
        if (!packed && !PackFilePlain(input, out, crc))
            return false;
        if (WriteWholeFile(packedPath, out.data(), out.size()) != out.size())
            return LogErrorAndFail("could not write output file");
        return true;
    } catch (const std::bad_alloc&) {
        // Vectors and strings report lack of memory by throwing, unlike the sinks, whose writes
        // return false; both end as a plain false for the caller.
        return LogErrorAndFail("could not pack file");
    }
}

} // namespace binpatch
