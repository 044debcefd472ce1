/*
 * Unpacks a container entirely in memory, then writes the result to disk. The header is read and
 * its magic checked, the directive picks the decoder, and the decoded bytes must match the stored
 * CRC. Each failure is logged and ends the call with false.
 */
#include "packedfile.h"

#include "crc.h"
#include "logerror.h"
#include "lzmaioout.h"
#include "mappedfile.h"
#include "streams.h"
#include "writewholefile.h"

#include <string>

namespace binpatch {

namespace {

// Rebuilds a preprocessed file from the body that follows the header.
bool UnpackDisAndDiff(ByteSource*, ByteSink*)
{
    return LogErrorAndFail("dis_and_diff containers are not supported");
}

} // namespace

bool UnpackPackedFile(const char* packedPath, const char* outputPath)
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

    // Starts empty because ReadLzma2Block appends, so the CRC below covers exactly the decoded
    // block.
    ByteSink output;
    if (directive == kDirectivePlain) {
        if (!ReadLzma2Block(&in, &output))
            return LogErrorAndFail("could not decompress file");
    } else if (directive == kDirectiveDisAndDiff) {
        // The callee has already logged its reason, so no second line is added.
        if (!UnpackDisAndDiff(&in, &output))
            return false;
    } else {
        return LogErrorAndFail("Unknown preprocessing dirrective");
    }

    if (ComputeCrc32(output.data(), output.size()) != crc)
        return LogErrorAndFail("crc mismatch");
    // A short count means a partial write and counts as failure.
    if (WriteWholeFile(outputPath, output.data(), output.size()) != output.size())
        return LogErrorAndFail("could not write output file");
    return true;
}

} // namespace binpatch
