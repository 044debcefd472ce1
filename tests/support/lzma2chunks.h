// The chunk structure of a raw LZMA2 stream, for tests that check how a
// block was put together.
#ifndef TESTS_SUPPORT_LZMA2CHUNKS_H
#define TESTS_SUPPORT_LZMA2CHUNKS_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct Lzma2Chunk {
    uint8_t control = 0;
    uint64_t offset = 0;   // where its unpacked bytes start
    uint64_t unpacked = 0; // how many bytes it decodes to
    uint64_t start = 0;    // where its header starts in the block
    uint64_t length = 0;   // its bytes in the block, header included
    bool ResetsDictionary() const { return control == 1 || control >= 0xE0; }
    // A fresh start of the coder state: every uncompressed chunk leaves it
    // to the next compressed one, and an LZMA chunk from 0xA0 up resets it.
    bool ResetsState() const { return control >= 0xA0; }
};

// Walks the chunks of a block (property byte, varint size, stream). Returns
// false when the stream is cut short or has no end marker; *chunks then holds
// what was read.
bool ReadLzma2Chunks(const uint8_t* block, size_t size, std::vector<Lzma2Chunk>* chunks);

#endif
