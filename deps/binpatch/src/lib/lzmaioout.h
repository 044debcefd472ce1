// LZMA2 blocks: one property byte, the unpacked size as varint32, then a raw
// LZMA2 stream up to and including its end marker. A block carries no length
// of its own; the reader consumes exactly the bytes the stream used, so blocks
// and other data can follow each other.
#ifndef BINPATCH_LZMAIOOUT_H
#define BINPATCH_LZMAIOOUT_H

#include "streams.h"

#include <cstdint>

namespace binpatch {

// Decodes one block at the source's cursor and appends the decoded bytes to
// out. On failure out keeps its previous size (unless growing it failed, which
// leaves it failed) and the source stays before the compressed stream.
bool ReadLzma2Block(ByteSource* in, ByteSink* out);

// Compresses all unread bytes of the source into one block appended to out;
// the source is read to its end. A failed write may leave a partial block.
bool WriteLzma2Block(ByteSource* in, ByteSink* out);
bool WriteLzma2Block(const uint8_t* data, uint64_t size, ByteSink* out);

} // namespace binpatch

#endif
