/*
 * Writes a plain container in the order UnpackPackedFile reads it: magic, CRC, directive, then one
 * LZMA2 block.
 */
#include "packfile.h"

#include "logerror.h"
#include "lzmaioout.h"
#include "packedfile.h"

#include <string>

namespace binpatch {

bool WritePackedHeader(ByteSink* sink, uint32_t crc)
{
    if (!sink->WriteVarint32(kPackedFileMagic))
        return LogErrorAndFail("could not write magic");
    if (!sink->WriteVarint32(crc))
        return LogErrorAndFail("could not write crc");
    return true;
}

// The crc must be that of the uncompressed input, since unpacking compares it with the decoded
// bytes. A failure partway leaves whatever was already appended in out.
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

} // namespace binpatch
