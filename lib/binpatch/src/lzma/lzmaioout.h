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
    // Matches found through hashes of two bytes instead of four: the
    // encoder's tables take a quarter of a MiB less.
    bool twoByteHashes = false;
    // Input bytes after which the encoder ends its chunk each time (0: only
    // where its own limits end one). Its model carries on into the next
    // chunk, so once it has adapted, equal stretches of input that start at
    // such ends give equal chunks, which a block around this one compresses
    // to almost nothing.
    uint32_t chunkInput = 0;
};

// Memory an encoder with the tuning takes for size bytes at most (0 when the
// settings are invalid).
uint64_t Lzma2EncoderMemory(uint64_t size, const Lzma2EncoderTuning& tuning);

// The same memory form with the encoder tuned for the data.
bool WriteLzma2Block(const uint8_t* data, uint64_t size, ByteSink* out, const Lzma2EncoderTuning& tuning);

// Size of the pieces in which a part's bytes are fed to its encoder.
constexpr uint64_t kLzma2PartPiece = 64 * 1024;

// How encoding one part of a block on its own ended: kSettings, the tuning
// was refused; kMemory, no encoder could be made (a broken assumption, as for
// a block encoded in one go); kFailed, encoding or its output failed.
enum class Lzma2PartResult { kNotRun, kDone, kSettings, kMemory, kFailed };

// Tells a part's encoder how far its bytes go: blocks until more than
// `beyond` of the area's bytes belong to the part or the part's end is known,
// then returns the end of the part's bytes that exist so far and sets
// *complete when that is the part's end.
typedef std::function<uint64_t(uint64_t beyond, bool* complete)> Lzma2AreaWait;

// Encodes the part of a growing area that starts at start (and ends where
// wait says) as a raw LZMA2 stream of its own into stream, end marker
// included. reach bounds the area's size; with the tuning it sizes the
// dictionary. A part after the first (start above 0) takes the bytes before
// it, as far back as its dictionary reaches, as its history: its first chunk
// resets the coder state but not the dictionary, so it continues a stream
// that decoded the bytes before start. The bytes are fed in pieces of fixed
// size at fixed offsets from start, so the stream depends only on the bytes
// and the part's end, never on when they became available. Logs nothing; it
// may run on a thread of its own.
Lzma2PartResult EncodeLzma2Part(const uint8_t* area, uint64_t start, uint64_t reach, const Lzma2EncoderTuning& tuning,
                                const Lzma2AreaWait& wait, ByteSink* stream);

// One part of a block, encoded with EncodeLzma2Part.
struct Lzma2EncodedPart {
    ByteSink stream;
    Lzma2PartResult result = Lzma2PartResult::kNotRun;
};

// Appends one block of size bytes to out made of the parts' streams, in
// order: every part but the last goes without its end marker, so the next
// part's first chunk continues the stream. Releases each part's stream once
// it is copied. Fails (with the encoder's error line) when any part failed.
bool JoinLzma2Parts(uint64_t size, const Lzma2EncoderTuning& tuning, std::vector<Lzma2EncodedPart>* parts,
                    ByteSink* out);

} // namespace binpatch

#endif
