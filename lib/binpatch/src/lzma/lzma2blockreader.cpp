#include "lzma2blockreader.h"

#include "logerror.h"
#include "lzma2decoding.h"
#include "lzmaioout.h"

#include <string>

namespace binpatch {

namespace {

// Whether the raw stream of streamLength bytes at input decodes to exactly
// `declared` bytes with a dictionary of at most dictionaryCap bytes. The bytes
// go through scratch and are dropped; nothing is logged.
bool DecodesWithin(const uint8_t* input, uint64_t inputLength, uint8_t property, uint64_t declared,
                   uint64_t streamLength, uint64_t dictionaryCap, ByteSink* scratch)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = LZMA_OK;
    if (!StartLzma2Decoder(&strm, property, declared, inputLength, &ret, dictionaryCap) || ret != LZMA_OK) {
        lzma_end(&strm);
        return false;
    }
    strm.next_in = input;
    strm.avail_in = static_cast<size_t>(inputLength);
    uint64_t produced = 0;
    for (;;) {
        const uint64_t left = declared - produced;
        const uint64_t want = left < scratch->capacity() ? left : scratch->capacity();
        uint8_t dummy = 0;
        strm.next_out = want != 0 ? scratch->data() : &dummy;
        strm.avail_out = static_cast<size_t>(want);
        ret = lzma_code(&strm, LZMA_FINISH);
        const uint64_t got = want - strm.avail_out;
        produced += got;
        if (ret != LZMA_OK || (got == 0 && want != 0))
            break;
    }
    const bool fits = ret == LZMA_STREAM_END && produced == declared && strm.total_in == streamLength;
    lzma_end(&strm);
    return fits;
}

} // namespace

Lzma2BlockReader::~Lzma2BlockReader()
{
    lzma_end(&strm_);
}

bool Lzma2BlockReader::Open(ByteSource* in, uint64_t maxSize)
{
    ByteSource header = *in;
    uint8_t property = 0;
    uint32_t declared = 0;
    uint64_t streamLength = 0;
    if (!header.Read(&property, 1) || !header.ReadVarint32(&declared) || declared > maxSize
        || !FindLzma2StreamEnd(header.current(), header.remaining(), &streamLength)) {
        // Whatever is wrong with the block is found, and told, as it always
        // was.
        if (!ReadLzma2Block(in, &whole_, maxSize))
            return false;
        isWhole_ = true;
        declared_ = whole_.size();
        return true;
    }
    // The decoder sees the rest of the source, as a whole block's decoder
    // does, so that it tells the same end of input; it must stop at the end
    // the headers named.
    input_ = header.current();
    inputLength_ = header.remaining();
    if (!window_.Reserve(declared < kWindow ? declared : kWindow)) {
        LogError("unable to allocate sink space");
        return false;
    }
    // The property byte announces the writer's whole dictionary, which a
    // large block would fill while it is read. Most blocks never reach back
    // that far (a diff area is mostly runs of zeros and short repeats): a
    // large block is first decoded once with a small dictionary, its bytes
    // dropped, and where that gives the whole block the reader keeps only the
    // small dictionary. Any other block is read with the dictionary it
    // announces, and fails, if it does, as it always did.
    uint64_t dictionaryCap = UINT64_MAX;
    if (declared > kProbedFrom
        && DecodesWithin(input_, inputLength_, property, declared, streamLength, kSmallDictionary, &window_))
        dictionaryCap = kSmallDictionary;
    lzma_ret ret = LZMA_OK;
    if (!StartLzma2Decoder(&strm_, property, declared, inputLength_, &ret, dictionaryCap))
        return false;
    if (ret != LZMA_OK)
        return Fail(ret);
    strm_.next_in = input_;
    strm_.avail_in = static_cast<size_t>(inputLength_);
    streamLength_ = streamLength;
    declared_ = declared;
    in->Skip(header.current() - in->current() + streamLength);
    return true;
}

bool Lzma2BlockReader::Fail(lzma_ret ret)
{
    failed_ = true;
    LogError("Error uncompressing data " + std::to_string(Lzma2DecodeResultNumber(ret, strm_.avail_in == 0)));
    return false;
}

bool Lzma2BlockReader::Refill()
{
    if (failed_)
        return false;
    window_.Resize(0, 0);
    windowPos_ = 0;
    for (;;) {
        const uint64_t left = declared_ - produced_;
        const uint64_t want = left < window_.capacity() ? left : window_.capacity();
        // The library refuses a null output pointer even for an empty buffer.
        uint8_t dummy = 0;
        strm_.next_out = want != 0 ? window_.data() : &dummy;
        strm_.avail_out = static_cast<size_t>(want);
        const lzma_ret ret = lzma_code(&strm_, LZMA_FINISH);
        const uint64_t got = want - strm_.avail_out;
        produced_ += got;
        window_.CommitReserved(got);
        if (ret == LZMA_STREAM_END) {
            ended_ = true;
            if (produced_ != declared_)
                return Fail(ret);
            // A sound stream stops where its chunk headers said.
            if (strm_.total_in != streamLength_)
                return Fail(LZMA_DATA_ERROR);
            return true;
        }
        if (ret != LZMA_OK)
            return Fail(ret);
        if (got != 0 || want == 0)
            return true;
    }
}

const uint8_t* Lzma2BlockReader::Peek(uint64_t* available)
{
    if (isWhole_) {
        *available = declared_ - read_;
        return whole_.data() + read_;
    }
    while (windowPos_ == window_.size()) {
        if (ended_ || !Refill() || (window_.size() == 0 && ended_))
            return nullptr;
    }
    *available = window_.size() - windowPos_;
    return window_.data() + windowPos_;
}

void Lzma2BlockReader::Skip(uint64_t n)
{
    read_ += n;
    if (!isWhole_)
        windowPos_ += n;
}

bool Lzma2BlockReader::Finish()
{
    if (isWhole_)
        return true;
    while (!ended_) {
        if (!Refill())
            return false;
        read_ = produced_;
        windowPos_ = window_.size();
    }
    return !failed_;
}

} // namespace binpatch
