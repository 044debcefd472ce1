// What the LZMA2 block readers share: starting a decoder for a block and
// naming how decoding ended.
#ifndef BINPATCH_LZMA2DECODING_H
#define BINPATCH_LZMA2DECODING_H

#include <lzma.h>

#include <cstdint>

namespace binpatch {

// Makes strm a raw LZMA2 decoder for a block with this property byte that
// declares `declared` bytes and has at most compressedBytes of input. The
// dictionary never exceeds what the block can decode to. A refused property
// byte is logged here (and gives false with *ret set); any other result is
// only returned in *ret. A dictionary cap below what the block may need
// makes a decoder that refuses, as corrupt data, every match reaching back
// further than the cap.
bool StartLzma2Decoder(lzma_stream* strm, uint8_t property, uint64_t declared, uint64_t compressedBytes,
                       lzma_ret* ret, uint64_t dictionaryCap = UINT64_MAX);

// The decoder's result in the numbering that the decoding error lines have
// always used: 0 decoded (but to another size), 1 corrupt data, 2 out of
// memory, 4 unsupported property byte, 6 input ended before the stream did.
int Lzma2DecodeResultNumber(lzma_ret ret, bool inputExhausted);

// Finds the end of the raw LZMA2 stream at data from its chunk headers alone,
// without decoding: *length becomes the stream's bytes up to and including
// its end marker. False when the headers run past size or a control byte is
// not one a stream may hold.
bool FindLzma2StreamEnd(const uint8_t* data, uint64_t size, uint64_t* length);

} // namespace binpatch

#endif
