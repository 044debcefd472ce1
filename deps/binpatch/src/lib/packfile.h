// Writing packed-file containers.
#ifndef BINPATCH_PACKFILE_H
#define BINPATCH_PACKFILE_H

#include "mappedfile.h"
#include "streams.h"

#include <cstdint>

namespace binpatch {

// Appends the container's magic and CRC.
bool WritePackedHeader(ByteSink* sink, uint32_t crc);

// Appends a plain container of the whole mapped input to out.
bool PackFilePlain(MappedFile& input, ByteSink& out, uint32_t crc);

} // namespace binpatch

#endif
