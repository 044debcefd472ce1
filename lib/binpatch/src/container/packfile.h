// Writing packed-file containers.
#ifndef BINPATCH_PACKFILE_H
#define BINPATCH_PACKFILE_H

#include "mappedfile.h"
#include "streams.h"

#include <cstdint>

namespace binpatch {

// Writes a container for the input file. With preprocess the executable
// images of the file (the slices of a fat Mach-O file, else the file itself
// when it is an executable) are stored as encoded programs with a diff that
// rebuilds the file; a container that fails to build, or that does not
// unpack to the input again, falls back to a plain one. Nothing is written at
// the packed path unless a whole container was built. Paths are UTF-8.
bool PackFile(const char* inputPath, const char* packedPath, bool preprocess);

// Fat Mach-O files are split into their slices only from this length on and
// with at most this many slices.
constexpr uint64_t kFatSplitMinLength = 4096;
constexpr uint32_t kFatSplitMaxSlices = 8;

// Appends the container's magic and CRC.
bool WritePackedHeader(ByteSink* sink, uint32_t crc);

// Appends a plain container of the whole mapped input to out.
bool PackFilePlain(MappedFile& input, ByteSink& out, uint32_t crc);

} // namespace binpatch

#endif
