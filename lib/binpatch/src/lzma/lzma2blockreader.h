// Reads one LZMA2 block (the layout of ReadLzma2Block) piece by piece while
// its bytes are used, so that a large block is never held whole: only the
// decoder's dictionary and a small window are.
#ifndef BINPATCH_LZMA2BLOCKREADER_H
#define BINPATCH_LZMA2BLOCKREADER_H

#include "checkedbuffer.h"
#include "streams.h"

#include <lzma.h>

#include <cstdint>

namespace binpatch {

class Lzma2BlockReader {
public:
    // Most decoded bytes held at a time.
    static constexpr uint64_t kWindow = 64 * 1024;
    // The dictionary a large block is first tried with.
    static constexpr uint64_t kSmallDictionary = 1024 * 1024;
    // Blocks that decode to more than this are large: below it, the most
    // dictionary the small one could save is not worth a second decoding.
    static constexpr uint64_t kProbedFrom = 8 * 1024 * 1024;

    Lzma2BlockReader() = default;
    ~Lzma2BlockReader();
    Lzma2BlockReader(const Lzma2BlockReader&) = delete;
    Lzma2BlockReader& operator=(const Lzma2BlockReader&) = delete;

    // Takes the block at the source's cursor, whose bytes must stay in place
    // while this reader is used; the source advances past the block at once,
    // its end found from the chunk headers without decoding. A block whose
    // header or chunk layout is unsound, or that declares more than maxSize
    // bytes, is decoded whole here with ReadLzma2Block, which logs why it
    // fails and leaves the source where it was. Only once.
    bool Open(ByteSource* in, uint64_t maxSize);

    // Decoded bytes not read yet.
    uint64_t remaining() const { return declared_ - read_; }
    // The next decoded bytes, at least one and at most remaining() (which
    // must not be 0); null when decoding failed, which is logged once.
    const uint8_t* Peek(uint64_t* available);
    // Moves past n of the bytes that the last Peek named.
    void Skip(uint64_t n);
    // Decodes the bytes nobody read and checks that the block ends where it
    // must, at exactly the declared size; a failure is logged as
    // ReadLzma2Block logs it.
    bool Finish();

private:
    // Decodes the next bytes into the window; false on a failure (logged).
    bool Refill();
    bool Fail(lzma_ret ret);

    // Set when the block was decoded whole; it then lies in whole_.
    bool isWhole_ = false;
    ByteSink whole_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    const uint8_t* input_ = nullptr;
    uint64_t inputLength_ = 0;
    uint64_t streamLength_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    ByteSink window_;
    uint64_t windowPos_ = 0;
    uint64_t declared_ = 0;
    uint64_t produced_ = 0;
    uint64_t read_ = 0;
};

} // namespace binpatch

#endif
