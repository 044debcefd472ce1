// LZMA2 blocks: one property byte, the unpacked size as varint32, then a raw
// LZMA2 stream up to and including its end marker. A block carries no length
// of its own; the reader consumes exactly the bytes the stream used, so blocks
// and other data can follow each other.
#ifndef BINPATCH_LZMAIOOUT_H
#define BINPATCH_LZMAIOOUT_H

#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace binpatch {

// Decodes one block at the source's cursor and appends the decoded bytes to
// out. On failure out keeps its previous size (unless growing it failed, which
// leaves it failed) and the source stays before the compressed stream.
bool ReadLzma2Block(ByteSource* in, ByteSink* out);

// The same for a caller that knows how large the result may be: a block that
// declares more than maxSize bytes is refused before anything is decoded, and
// the declared size is reserved in one step, so the output is held once.
bool ReadLzma2Block(ByteSource* in, ByteSink* out, uint64_t maxSize);

// Receives decoded bytes piece by piece; returning false stops decoding.
typedef std::function<bool(const uint8_t* data, size_t size)> Lzma2PieceConsumer;

// Decodes one block at the source's cursor without holding its result: the
// decoded bytes go to consume in pieces of at most 64 KiB as they arrive,
// never more in total than the block declares. A block that declares more
// than maxSize bytes is refused before anything is decoded. unpackedSize, when
// given, receives the declared size once the header has been read. On failure
// the source stays before the compressed stream and the consumer may have
// seen part of the data (a failing consumer logs its own line).
bool ReadLzma2Block(ByteSource* in, uint64_t maxSize, const Lzma2PieceConsumer& consume,
                    uint32_t* unpackedSize = nullptr);

// Compresses all unread bytes of the source into one block appended to out;
// the source is read to its end. A failed write may leave a partial block.
bool WriteLzma2Block(ByteSource* in, ByteSink* out);
bool WriteLzma2Block(const uint8_t* data, uint64_t size, ByteSink* out);

// How hard the encoder works on one kind of data. The block keeps its format
// and property byte (that of level 9); literal context and position bits
// travel inside the stream, so any reader decodes the block unchanged.
struct Lzma2EncoderTuning {
    uint32_t literalContextBits = 3;  // lc
    uint32_t literalPositionBits = 0; // lp
    uint32_t positionBits = 2;        // pb
    // Match length at which the encoder stops looking for a longer one (at
    // most 273); 0 keeps the level's own.
    uint32_t niceLength = 0;
    // Largest dictionary the encoder uses; the input's size bounds it too.
    // 0 keeps the level's own.
    uint32_t maxDictionary = 0;
};

// The same memory form with the encoder tuned for the data.
bool WriteLzma2Block(const uint8_t* data, uint64_t size, ByteSink* out, const Lzma2EncoderTuning& tuning);

// The same block encoded as separate LZMA2 streams at once, one per part of
// the data between the cut offsets (increasing, inside (0, size)), joined into
// one stream: each part begins with a dictionary reset and only the last keeps
// its end marker, so any reader decodes the block as if it had been encoded in
// one go. Each cut costs a little size (the next part starts without history)
// and the parts are encoded on threads of their own.
bool WriteLzma2Block(const uint8_t* data, uint64_t size, ByteSink* out, const Lzma2EncoderTuning& tuning,
                     const std::vector<uint64_t>& cuts);

} // namespace binpatch

#endif
