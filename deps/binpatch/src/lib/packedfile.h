// The packed-file container: magic, CRC of the unpacked file and a directive
// (all varint32), then one LZMA2 block that runs to the end of the file.
#ifndef BINPATCH_PACKEDFILE_H
#define BINPATCH_PACKEDFILE_H

#include <cstdint>

namespace binpatch {

constexpr uint32_t kPackedFileMagic = 0x07EA1769;
// The block holds the file itself.
constexpr uint32_t kDirectivePlain = 1;
// The block holds encoded programs and a diff that rebuilds the file.
constexpr uint32_t kDirectiveDisAndDiff = 2;

// Reads a container and writes the unpacked file. True only when the file was
// rebuilt, matched its CRC and was written in full; nothing is written at the
// output path before the CRC has matched. Paths are UTF-8.
bool UnpackPackedFile(const char* packedPath, const char* outputPath);

} // namespace binpatch

#endif
