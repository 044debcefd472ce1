// One LZMA2 block encoded in parts at once, the first of them while the area
// it holds is still being written.
#ifndef BINPATCH_LZMA2PARTEDENCODER_H
#define BINPATCH_LZMA2PARTEDENCODER_H

#include "lzmaioout.h"
#include "streams.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace binpatch {

// The area grows at its end only and never moves; its writer reports with
// Grow how many of its bytes are final. The cuts into parts are set when the
// area is complete: part 0 covers the bytes up to the first cut, part k those
// from cut k-1 to cut k, the last part those up to the area's end. The first
// part may start earlier and follow the area as it grows; the first cut must
// then not undercut what it was given. Each part is encoded on a thread of its
// own (EncodeLzma2Part: a part after the first takes the bytes before it as
// its history and starts with fresh coder state). The block's bytes depend
// only on the area, the cuts and the tuning, never on the timing of the
// threads.
class Lzma2PartedEncoder {
public:
    // area: room for at most capacity bytes.
    Lzma2PartedEncoder(const uint8_t* area, uint64_t capacity, const Lzma2EncoderTuning& tuning);
    ~Lzma2PartedEncoder();
    Lzma2PartedEncoder(const Lzma2PartedEncoder&) = delete;
    Lzma2PartedEncoder& operator=(const Lzma2PartedEncoder&) = delete;

    // Starts the first part now; until End it encodes the bytes that Grow
    // reports.
    void StartFirstPart();
    // The first size bytes of the area are final (size never decreases).
    // Cheap when nothing new is due, so it may be called after every write.
    void Grow(uint64_t size)
    {
        if (size >= m_nextSignal)
            Publish(size);
    }
    // The area is complete at size bytes. cuts: increasing, inside (0, size),
    // the first not below the last size that Grow reported if the first part
    // started early. At most concurrent parts encode at a time.
    void End(uint64_t size, const std::vector<uint64_t>& cuts, unsigned concurrent);
    // Waits for every part (encoding here those that got no thread) and
    // appends the block to out. Fails when End was not called, the cuts were
    // out of order or any part failed.
    bool WriteBlock(ByteSink* out);

private:
    struct Part {
        uint64_t start = 0;
        uint64_t end = 0;
        std::thread thread;
        bool started = false;  // on a thread, or left to WriteBlock
        bool threaded = false; // on a thread
    };

    void Publish(uint64_t size);
    void StartPart(size_t index);
    void EncodePart(size_t index, bool limited);
    uint64_t WaitBeyond(size_t index, uint64_t beyond, bool* complete);
    uint64_t ReachOf(size_t index) const;

    const uint8_t* m_area;
    uint64_t m_capacity;
    Lzma2EncoderTuning m_tuning;
    // The next size at which Grow has something to do (only the writer's
    // thread touches it).
    uint64_t m_nextSignal = UINT64_MAX;

    // Under the mutex. m_parts holds the first part alone until End.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Part> m_parts;
    std::vector<Lzma2EncodedPart> m_encoded;
    uint64_t m_available = 0;
    bool m_ended = false;
    bool m_valid = true;
    unsigned m_concurrent = 1;
    unsigned m_running = 0;
};

} // namespace binpatch

#endif
