#include "packedfile.h"

#include "binarydiff.h"
#include "crc.h"
#include "encoded_program.h"
#include "logerror.h"
#include "lzmaioout.h"
#include "mappedfile.h"
#include "pendingfile.h"
#include "streams.h"

#include <string>

namespace binpatch {

namespace {

// Decodes a plain body into the pending output piece by piece, with the CRC
// taken on the way.
bool UnpackPlain(ByteSource* in, uint64_t maxSize, PendingFile* output, uint32_t* crc, bool* writeFailed)
{
    *crc = kCrc32OfNothing;
    return ReadLzma2Block(in, maxSize, [&](const uint8_t* data, size_t size) {
        *crc = ContinueCrc32(*crc, data, size);
        if (output->Write(data, size))
            return true;
        *writeFailed = true;
        return false;
    });
}

} // namespace

bool UnpackDisAndDiff(ByteSource* in, ByteSink* output, uint64_t maxSize)
{
    // What a preprocessed body may hold for a file of maxSize bytes: programs
    // and diff together stay well below this, and the bound keeps a forged
    // size from reserving more.
    uint64_t bodyMax = kPackedFileSizeMax;
    if (maxSize < (kPackedFileSizeMax - kDisAndDiffBodySlack) / kDisAndDiffBodyFactor)
        bodyMax = maxSize * kDisAndDiffBodyFactor + kDisAndDiffBodySlack;
    ByteSink body;
    if (!ReadLzma2Block(in, &body, bodyMax))
        return LogErrorAndFail("could not decompress file");
    ByteSourceSet streams;
    if (!streams.Init(body.data(), body.size()))
        return LogErrorAndFail("could not init dif_and_dis set");
    if (streams.count() < 2)
        return LogErrorAndFail("dis_and_diff too small");

    // The images are parts of the file, but an image rebuilt from its program
    // may come out a little longer than the bytes it was made from (a padded
    // relocation block): they are bounded apart from the file.
    uint64_t imagesMax = UINT64_MAX;
    if (maxSize < (UINT64_MAX - kDisAndDiffImageSlack) / kDisAndDiffImageFactor)
        imagesMax = maxSize * kDisAndDiffImageFactor + kDisAndDiffImageSlack;
    ByteSink assembled;
    for (uint64_t i = 0; i + 1 < streams.count(); ++i) {
        ByteSourceSet programStreams;
        if (!programStreams.Init(*streams.stream(i)))
            return LogErrorAndFail("could not init program_source set");
        EncodedProgram* program = nullptr;
        if (ReadEncodedProgram(&programStreams, &program) != PATCH_OK)
            return LogErrorAndFail("could not read encoded program");
        const PatchStatus status = AssembleEncodedProgram(program, &assembled, imagesMax - assembled.size());
        DeleteEncodedProgram(program);
        if (status != PATCH_OK)
            return LogErrorAndFail("could not assemble program");
    }

    ByteSource old(assembled);
    if (!ApplyBinaryDiff(&old, streams.stream(streams.count() - 1), output, false, maxSize))
        return LogErrorAndFail("could not apply diff");
    return true;
}

bool UnpackPackedFile(const char* packedPath, const char* outputPath, uint64_t maxSize)
{
    MappedFile packed(packedPath, 0, MappedFile::kAccessNormal);
    if (!packed.IsValid())
        return LogErrorAndFail("could not open lzma file");

    ByteSource in(packed.Data(), packed.Length());
    uint32_t magic = 0;
    uint32_t crc = 0;
    uint32_t directive = 0;
    if (!in.ReadVarint32(&magic) || !in.ReadVarint32(&crc) || !in.ReadVarint32(&directive))
        return LogErrorAndFail("could not read lzma header");
    if (magic != kPackedFileMagic)
        return LogErrorAndFail("not lzma file");

    if (directive != kDirectivePlain && directive != kDirectiveDisAndDiff)
        return LogErrorAndFail("Unknown preprocessing dirrective");

    PendingFile output(outputPath);
    if (!output.Open())
        return LogErrorAndFail("could not write output file");
    uint32_t actualCrc = 0;
    if (directive == kDirectivePlain) {
        bool writeFailed = false;
        if (!UnpackPlain(&in, maxSize, &output, &actualCrc, &writeFailed))
            return LogErrorAndFail(writeFailed ? "could not write output file" : "could not decompress file");
    } else {
        ByteSink rebuilt;
        if (!UnpackDisAndDiff(&in, &rebuilt, maxSize))
            return false;
        actualCrc = ComputeCrc32(rebuilt.data(), rebuilt.size());
        if (actualCrc == crc && !output.Write(rebuilt.data(), rebuilt.size()))
            return LogErrorAndFail("could not write output file");
    }

    if (actualCrc != crc)
        return LogErrorAndFail("crc mismatch");
    if (!output.Commit())
        return LogErrorAndFail("could not write output file");
    return true;
}

} // namespace binpatch
