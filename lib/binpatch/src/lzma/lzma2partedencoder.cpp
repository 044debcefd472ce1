/*
 * Compresses a memory area in parts on several threads and joins the results into one block.
 * StartFirstPart may set part 0 going while the area still grows; Grow then reports new bytes
 * through Publish, and the encoder asks for them through WaitBeyond. End fixes the size and the
 * part borders and starts the remaining parts; WriteBlock must follow it and joins the encoded
 * streams. One mutex guards the shared state, and one condition variable serves both parts waiting
 * for bytes and parts waiting for their turn to encode.
 */
#include "lzma2partedencoder.h"

#include "logerror.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace binpatch {

Lzma2PartedEncoder::Lzma2PartedEncoder(const uint8_t* area, uint64_t capacity, const Lzma2EncoderTuning& tuning)
    : m_area(area), m_capacity(capacity), m_tuning(tuning), m_parts(1), m_encoded(1)
{
}

Lzma2PartedEncoder::~Lzma2PartedEncoder()
{
    {
        // A part still waiting for bytes ends with those it has.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_ended)
            m_parts[0].end = m_available;
        m_ended = true;
    }
    m_changed.notify_all();
    for (Part& part : m_parts) {
        // Destroying a std::thread that is still joinable terminates the process, so a running
        // part is waited for.
        if (part.thread.joinable())
            part.thread.join();
    }
}

void Lzma2PartedEncoder::StartFirstPart()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ended || m_parts[0].started)
        return;
    StartPart(0);
    // With nothing published yet this is kLzma2PartPiece + 1; Grow calls below that return without
    // taking the mutex.
    m_nextSignal = m_available / kLzma2PartPiece * kLzma2PartPiece + kLzma2PartPiece + 1;
}

void Lzma2PartedEncoder::Publish(uint64_t size)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ended)
            return;
        m_available = std::min(size, m_capacity);
    }
    m_changed.notify_all();
    // The first part waits for bytes beyond whole pieces.
    m_nextSignal = size / kLzma2PartPiece * kLzma2PartPiece + kLzma2PartPiece + 1;
}

void Lzma2PartedEncoder::End(uint64_t size, const std::vector<uint64_t>& cuts, unsigned concurrent)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ended)
            return;
        // Kept because m_available, the count part 0 was told so far, is overwritten below.
        const uint64_t given = m_available;
        m_ended = true;
        m_nextSignal = UINT64_MAX;
        m_available = size;
        m_concurrent = std::max(1u, concurrent);
        uint64_t from = 0;
        for (const uint64_t cut : cuts) {
            // Cuts must rise strictly inside (0, size): with size 100, the cuts 40, 40 fail at the
            // second one, which would make an empty part.
            if (cut <= from || cut >= size)
                m_valid = false;
            from = cut;
        }
        // Part 0 may already have encoded what it was given, so with 64 bytes given, a first cut
        // at 50 comes too late.
        if (size > m_capacity || size < given || (m_parts[0].started && !cuts.empty() && cuts[0] < given))
            m_valid = false;
        if (!m_valid) {
            // The first part, if running, ends where the area does; the block fails.
            m_parts[0].end = std::min(size, m_capacity);
        } else {
            // Part 0's thread may be running while this moves the parts; it holds only an index
            // and looks its part up under the mutex.
            m_parts.resize(cuts.size() + 1);
            m_encoded.resize(m_parts.size());
            for (size_t i = 0; i < m_parts.size(); ++i) {
                m_parts[i].start = i == 0 ? 0 : cuts[i - 1];
                m_parts[i].end = i < cuts.size() ? cuts[i] : size;
            }
            // A block of one part is encoded in WriteBlock, without a thread.
            for (size_t i = 0; i < m_parts.size(); ++i) {
                if (m_parts[i].started)
                    continue;
                if (m_parts.size() > 1)
                    StartPart(i);
                else
                    m_parts[i].started = true;
            }
        }
    }
    m_changed.notify_all();
}

void Lzma2PartedEncoder::StartPart(size_t index)
{
    // Called under the mutex; the thread waits for it before it reads.
    Part& part = m_parts[index];
    part.started = true;
    try {
        part.thread = std::thread([this, index] { EncodePart(index, true); });
        part.threaded = true;
    } catch (const std::system_error&) {
        // Left to WriteBlock, which encodes it once the area is complete.
    }
}

uint64_t Lzma2PartedEncoder::ReachOf(size_t index) const
{
    // Part 0 gets the capacity even after End, so the encoder is given the same reach however
    // early the part started.
    return index == 0 ? m_capacity : m_parts[index].end;
}

uint64_t Lzma2PartedEncoder::WaitBeyond(size_t index, uint64_t beyond, bool* complete)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto known = [this, index] { return m_ended ? m_parts[index].end : m_available; };
    // Later parts start with m_ended already set, so only part 0 can really wait here.
    m_changed.wait(lock, [&] { return m_ended || known() > beyond; });
    *complete = m_ended;
    return known();
}

void Lzma2PartedEncoder::EncodePart(size_t index, bool limited)
{
    uint64_t start = 0;
    uint64_t reach = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (limited) {
            // The limit is 1 until End raises it. With a limit of 2 and four parts, two encode
            // while the others wait here.
            m_changed.wait(lock, [this] { return m_running < m_concurrent; });
            ++m_running;
        }
        start = m_parts[index].start;
        reach = ReachOf(index);
    }
    Lzma2EncodedPart encoded;
    encoded.result = EncodeLzma2Part(
        m_area, start, reach, m_tuning,
        [this, index](uint64_t beyond, bool* complete) { return WaitBeyond(index, beyond, complete); },
        &encoded.stream);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_encoded[index] = std::move(encoded);
        if (limited)
            --m_running;
    }
    if (limited)
        m_changed.notify_all();
}

bool Lzma2PartedEncoder::WriteBlock(ByteSink* out)
{
    uint64_t size = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_ended) {
            LogError("Error Lzma2Enc_Encode: area not complete");
            return false;
        }
        size = m_available;
    }
    // After this loop no thread writes m_encoded any more, so it can be joined without the mutex.
    for (size_t i = 0; i < m_parts.size(); ++i) {
        if (m_parts[i].thread.joinable())
            m_parts[i].thread.join();
        else if (m_parts[i].started && !m_parts[i].threaded)
            EncodePart(i, false);
    }
    if (!m_valid) {
        LogError("Error Lzma2Enc_Encode: parts out of order");
        return false;
    }
    return JoinLzma2Parts(size, m_tuning, &m_encoded, out);
}

} // namespace binpatch
