#include "lzmaioout.h"

#include "log.h"
#include "lzma2decoding.h"
#include "logerror.h"

#include <lzma.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

namespace binpatch {

namespace {

// Compression level of every block this engine writes.
constexpr uint32_t kLzma2Preset = 9;
// Output room reserved before decoding starts, unless the block declares less
// or its compressed bytes justify more; beyond that the output grows by
// doubling as data actually decodes.
constexpr uint64_t kInitialDecodeRoom = uint64_t(1) << 20;
constexpr uint64_t kExpectedRatio = 16;
constexpr size_t kEncodeChunk = 16 * 1024;
// Piece size of decoding into a consumer.
constexpr size_t kDecodePiece = 64 * 1024;
// Lines named by the assertion line of a missing encoder.
constexpr int kSourceEncoderCheckLine = 52;
constexpr int kMemoryEncoderCheckLine = 63;

uint64_t Min(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

struct StreamCloser {
    lzma_stream* stream;
    ~StreamCloser() { lzma_end(stream); }
};

// Where decoded bytes go: Window names free space for at most `want` bytes,
// Commit then counts the bytes that the decoder wrote there.
class DecodeTarget {
public:
    virtual ~DecodeTarget() = default;
    virtual bool Window(uint64_t want, uint8_t** data, uint64_t* length) = 0;
    virtual bool Commit(uint64_t n) = 0;
};

// Decodes straight into a sink's free space, growing it only as decoded
// bytes arrive, never past its original size plus the declared size.
class SinkTarget : public DecodeTarget {
public:
    SinkTarget(ByteSink* out, uint64_t limit) : out_(out), limit_(limit) {}

    bool Window(uint64_t want, uint8_t** data, uint64_t* length) override
    {
        if (want != 0 && out_->capacity() == out_->size()) {
            const uint64_t doubled = out_->capacity() > limit_ / 2 ? limit_ : out_->capacity() * 2;
            if (!out_->Reserve(Min(limit_, doubled < 256 ? 256 : doubled)))
                return false;
        }
        *data = out_->data() + out_->size();
        *length = Min(want, out_->capacity() - out_->size());
        return true;
    }
    bool Commit(uint64_t n) override { return out_->CommitReserved(n); }

private:
    ByteSink* out_;
    uint64_t limit_;
};

// Decodes into a buffer of its own and hands each filled piece on.
class PieceTarget : public DecodeTarget {
public:
    explicit PieceTarget(const Lzma2PieceConsumer& consume) : consume_(consume) {}

    bool Window(uint64_t want, uint8_t** data, uint64_t* length) override
    {
        *data = buffer_;
        *length = Min(want, sizeof buffer_);
        return true;
    }
    bool Commit(uint64_t n) override { return n == 0 || consume_(buffer_, static_cast<size_t>(n)); }

private:
    const Lzma2PieceConsumer& consume_;
    uint8_t buffer_[kDecodePiece];
};

enum class DecodeFailure { kNone, kMemory, kConsumer };

// Runs the decoder until the stream ends or fails, producing at most the
// declared size. Returns the library's result; *produced counts the committed
// bytes.
lzma_ret DecodeInto(lzma_stream* strm, DecodeTarget* target, uint64_t declared, uint64_t* produced,
                    DecodeFailure* failure)
{
    for (;;) {
        uint8_t* window = nullptr;
        uint64_t want = 0;
        if (!target->Window(declared - *produced, &window, &want)) {
            *failure = DecodeFailure::kMemory;
            return LZMA_MEM_ERROR;
        }
        // The library refuses a null output pointer even for an empty buffer.
        uint8_t dummy = 0;
        strm->next_out = want != 0 ? window : &dummy;
        strm->avail_out = static_cast<size_t>(want);
        const lzma_ret ret = lzma_code(strm, LZMA_FINISH);
        const uint64_t got = want - strm->avail_out;
        *produced += got;
        if (!target->Commit(got)) {
            *failure = DecodeFailure::kConsumer;
            return LZMA_PROG_ERROR;
        }
        if (ret != LZMA_OK)
            return ret;
    }
}

// The encoder options for size bytes at level 9 with the tuning applied, and
// the level's property byte, which every block announces.
bool Lzma2EncoderOptions(uint64_t size, const Lzma2EncoderTuning* tuning, lzma_options_lzma* options,
                         uint8_t* property)
{
    if (lzma_lzma_preset(options, kLzma2Preset))
        return false;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_encode(&filters[0], property) != LZMA_OK)
        return false;
    // A dictionary larger than the input gains nothing; the property byte
    // still announces the level's dictionary, which any reader accepts.
    uint64_t usefulDict = size;
    if (tuning) {
        options->lc = tuning->literalContextBits;
        options->lp = tuning->literalPositionBits;
        options->pb = tuning->positionBits;
        if (tuning->niceLength != 0)
            options->nice_len = tuning->niceLength;
        if (tuning->maxDictionary != 0)
            usefulDict = Min(usefulDict, tuning->maxDictionary);
        if (tuning->twoByteHashes)
            options->mf = LZMA_MF_BT2;
    }
    if (usefulDict < LZMA_DICT_SIZE_MIN)
        usefulDict = LZMA_DICT_SIZE_MIN;
    if (usefulDict < options->dict_size)
        options->dict_size = static_cast<uint32_t>(usefulDict);
    return true;
}

// encoderCheckLine: the line that the assertion line names when no encoder
// can be made (one per public form).
bool SetUpLzma2Encoder(lzma_stream* strm, uint64_t unpackedSize, ByteSink* out, int encoderCheckLine,
                       const Lzma2EncoderTuning* tuning)
{
    lzma_options_lzma options;
    uint8_t property = 0;
    if (!Lzma2EncoderOptions(unpackedSize, tuning, &options, &property)) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret ret = lzma_raw_encoder(strm, filters);
    if (ret == LZMA_MEM_ERROR) {
        const bool encHandle = false;
        MIRELOG_CHECK_AT(encHandle, encoderCheckLine);
    }
    if (ret != LZMA_OK) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    return out->Write(&property, 1) && out->WriteSizeVarint32(unpackedSize);
}

// Runs the encoder over all of data; LZMA_STREAM_END when the stream is
// complete in out (with LZMA_SYNC_FLUSH: when the chunk behind data is),
// LZMA_MEM_ERROR when out could not grow.
lzma_ret EncodeAll(lzma_stream* strm, const uint8_t* data, uint64_t size, ByteSink* out,
                   lzma_action action = LZMA_FINISH)
{
    uint8_t chunk[kEncodeChunk];
    strm->next_in = data;
    strm->avail_in = static_cast<size_t>(size);
    for (;;) {
        strm->next_out = chunk;
        strm->avail_out = sizeof chunk;
        const lzma_ret ret = lzma_code(strm, action);
        const size_t got = sizeof chunk - strm->avail_out;
        if (ret != LZMA_OK && ret != LZMA_STREAM_END)
            return ret;
        if (!out->Write(chunk, got))
            return LZMA_MEM_ERROR;
        if (ret == LZMA_STREAM_END)
            return ret;
    }
}

bool RunLzma2Encoder(lzma_stream* strm, const uint8_t* data, uint64_t size, ByteSink* out,
                     uint64_t chunkInput = 0)
{
    // Every whole stretch of chunkInput bytes but the last ends its chunk.
    uint64_t done = 0;
    bool ended = true;
    for (; ended && chunkInput != 0 && size - done > chunkInput; done += chunkInput)
        ended = EncodeAll(strm, data + done, chunkInput, out, LZMA_SYNC_FLUSH) == LZMA_STREAM_END;
    if (!ended || EncodeAll(strm, data + done, size - done, out) != LZMA_STREAM_END) {
        LogError("Error Lzma2Enc_Encode");
        return false;
    }
    return true;
}

bool EncodeBlock(const uint8_t* data, uint64_t size, ByteSink* out, int encoderCheckLine,
                 const Lzma2EncoderTuning* tuning = nullptr)
{
    // A block's size is a varint32: a larger input is refused before an
    // encoder is made.
    if (size > kMaxVarint32Size || size > std::numeric_limits<size_t>::max()) {
        LogError("LZMA2 block of " + std::to_string(size) + " bytes is too large");
        return false;
    }
    lzma_stream strm = LZMA_STREAM_INIT;
    StreamCloser closer{&strm};
    return SetUpLzma2Encoder(&strm, size, out, encoderCheckLine, tuning) &&
           RunLzma2Encoder(&strm, data, size, out, tuning ? tuning->chunkInput : 0);
}

bool ReadLzma2Header(ByteSource* in, uint8_t* property, uint32_t* declared, uint64_t maxSize)
{
    if (!in->Read(property, 1)) {
        LogError("Error read LZMA2 properties");
        return false;
    }
    if (!in->ReadVarint32(declared)) {
        LogError("Error read LZMA2 unpack size");
        return false;
    }
    if (*declared > maxSize) {
        LogError("LZMA2 unpack size " + std::to_string(*declared) + " exceeds the limit of " +
                 std::to_string(maxSize) + " bytes");
        return false;
    }
    return true;
}

// Decodes the stream behind a block's header into the target. On success the
// source advances past the stream; on failure it stays where it was.
bool DecodeBlockBody(ByteSource* in, uint8_t property, uint32_t declared, DecodeTarget* target,
                     const std::function<void()>& undo)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    StreamCloser closer{&strm};
    lzma_ret ret = LZMA_OK;
    if (!StartLzma2Decoder(&strm, property, declared, in->remaining(), &ret))
        return false;
    uint64_t produced = 0;
    DecodeFailure failure = DecodeFailure::kNone;
    if (ret == LZMA_OK) {
        strm.next_in = in->current();
        strm.avail_in = static_cast<size_t>(in->remaining());
        ret = DecodeInto(&strm, target, declared, &produced, &failure);
    }

    if (ret == LZMA_STREAM_END && produced == declared) {
        in->Skip(strm.total_in);
        return true;
    }
    if (failure == DecodeFailure::kMemory) {
        LogError("unable to allocate sink space");
        return false;
    }
    undo();
    if (failure == DecodeFailure::kConsumer)
        return false;
    LogError("Error uncompressing data " + std::to_string(Lzma2DecodeResultNumber(ret, strm.avail_in == 0)));
    return false;
}

} // namespace

bool ReadLzma2Block(ByteSource* in, ByteSink* out)
{
    return ReadLzma2Block(in, out, std::numeric_limits<uint64_t>::max());
}

bool ReadLzma2Block(ByteSource* in, ByteSink* out, uint64_t maxSize)
{
    uint8_t property = 0;
    uint32_t declared = 0;
    if (!ReadLzma2Header(in, &property, &declared, maxSize))
        return false;

    const uint64_t origSize = out->size();
    // Within a caller's limit the declared size is reserved at once, so the
    // output is held exactly once; without one, only what the compressed bytes
    // justify, growing by doubling as data actually decodes.
    const uint64_t justified = in->remaining() > kInitialDecodeRoom / kExpectedRatio
                                   ? in->remaining() * kExpectedRatio
                                   : kInitialDecodeRoom;
    const uint64_t initial = maxSize != std::numeric_limits<uint64_t>::max() ? declared : Min(declared, justified);
    if (initial > std::numeric_limits<uint64_t>::max() - origSize || !out->Reserve(origSize + initial)) {
        LogError("unable to allocate sink space");
        return false;
    }
    SinkTarget target(out, origSize + declared);
    return DecodeBlockBody(in, property, declared, &target, [out, origSize] { out->Resize(origSize, 0); });
}

bool ReadLzma2Block(ByteSource* in, uint64_t maxSize, const Lzma2PieceConsumer& consume, uint32_t* unpackedSize)
{
    uint8_t property = 0;
    uint32_t declared = 0;
    if (!ReadLzma2Header(in, &property, &declared, maxSize))
        return false;
    if (unpackedSize)
        *unpackedSize = declared;
    PieceTarget target(consume);
    return DecodeBlockBody(in, property, declared, &target, [] {});
}

bool WriteLzma2Block(ByteSource* in, ByteSink* out)
{
    const uint64_t size = in->remaining();
    const uint8_t* data = in->current();
    in->Skip(size);
    return EncodeBlock(data, size, out, kSourceEncoderCheckLine);
}

bool WriteLzma2Block(const uint8_t* data, uint64_t size, ByteSink* out)
{
    return EncodeBlock(data, size, out, kMemoryEncoderCheckLine);
}

uint64_t Lzma2EncoderMemory(uint64_t size, const Lzma2EncoderTuning& tuning)
{
    lzma_options_lzma options;
    uint8_t property = 0;
    if (!Lzma2EncoderOptions(size, &tuning, &options, &property))
        return 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t memory = lzma_raw_encoder_memusage(filters);
    return memory == UINT64_MAX ? 0 : memory;
}

bool WriteLzma2Block(const uint8_t* data, uint64_t size, ByteSink* out, const Lzma2EncoderTuning& tuning)
{
    return EncodeBlock(data, size, out, kMemoryEncoderCheckLine, &tuning);
}

namespace {

// Feeds count bytes without finishing the stream.
bool EncodePiece(lzma_stream* strm, const uint8_t* data, uint64_t count, ByteSink* out)
{
    uint8_t chunk[kEncodeChunk];
    strm->next_in = data;
    strm->avail_in = static_cast<size_t>(count);
    while (strm->avail_in != 0) {
        strm->next_out = chunk;
        strm->avail_out = sizeof chunk;
        if (lzma_code(strm, LZMA_RUN) != LZMA_OK)
            return false;
        if (!out->Write(chunk, sizeof chunk - strm->avail_out))
            return false;
    }
    return true;
}

} // namespace

Lzma2PartResult EncodeLzma2Part(const uint8_t* area, uint64_t start, uint64_t reach, const Lzma2EncoderTuning& tuning,
                                const Lzma2AreaWait& wait, ByteSink* stream)
{
    if (start > reach || reach > std::numeric_limits<size_t>::max())
        return Lzma2PartResult::kFailed;
    lzma_options_lzma options;
    uint8_t property = 0;
    if (!Lzma2EncoderOptions(reach, &tuning, &options, &property))
        return Lzma2PartResult::kSettings;
    // The history starts at a multiple of 16, so that the encoder counts
    // positions (for the literal and match position bits) as the decoder does,
    // which has decoded the area from its start.
    uint64_t historyStart = 0;
    if (start > options.dict_size)
        historyStart = (start - options.dict_size + 15) & ~uint64_t(15);
    if (start > historyStart) {
        options.preset_dict = area + historyStart;
        options.preset_dict_size = static_cast<uint32_t>(start - historyStart);
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    StreamCloser closer{&strm};
    const lzma_ret ret = lzma_raw_encoder(&strm, filters);
    if (ret == LZMA_MEM_ERROR)
        return Lzma2PartResult::kMemory;
    if (ret != LZMA_OK)
        return Lzma2PartResult::kSettings;

    // A whole piece is fed on its own once bytes of the part exist after it;
    // the rest goes with the finishing call.
    uint64_t pos = start;
    for (;;) {
        const uint64_t pieceEnd = pos + kLzma2PartPiece;
        bool complete = false;
        const uint64_t available = wait(pieceEnd, &complete);
        if (available > pieceEnd) {
            if (!EncodePiece(&strm, area + pos, kLzma2PartPiece, stream))
                return Lzma2PartResult::kFailed;
            pos = pieceEnd;
            continue;
        }
        if (!complete || available < pos || available > reach)
            return Lzma2PartResult::kFailed;
        // A stream that could not grow is an ordinary failure, as for a
        // block encoded in one go.
        return EncodeAll(&strm, area + pos, available - pos, stream) == LZMA_STREAM_END ? Lzma2PartResult::kDone
                                                                                        : Lzma2PartResult::kFailed;
    }
}

bool JoinLzma2Parts(uint64_t size, const Lzma2EncoderTuning& tuning, std::vector<Lzma2EncodedPart>* parts,
                    ByteSink* out)
{
    for (const Lzma2EncodedPart& part : *parts) {
        if (part.result == Lzma2PartResult::kMemory) {
            const bool encHandle = false;
            MIRELOG_CHECK_AT(encHandle, kMemoryEncoderCheckLine);
        }
    }
    for (const Lzma2EncodedPart& part : *parts) {
        if (part.result == Lzma2PartResult::kSettings) {
            LogError("Error Lzma2Enc_SetProps");
            return false;
        }
        const uint64_t length = part.stream.size();
        if (part.result != Lzma2PartResult::kDone || length == 0 || part.stream.data()[length - 1] != 0) {
            LogError("Error Lzma2Enc_Encode");
            return false;
        }
    }
    if (parts->empty() || size > kMaxVarint32Size || size > std::numeric_limits<size_t>::max()) {
        LogError("Error Lzma2Enc_Encode");
        return false;
    }
    lzma_options_lzma options;
    uint8_t property = 0;
    if (!Lzma2EncoderOptions(size, &tuning, &options, &property)) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    if (!out->Write(&property, 1) || !out->WriteSizeVarint32(size))
        return false;
    for (size_t i = 0; i < parts->size(); ++i) {
        ByteSink& stream = (*parts)[i].stream;
        // Every part but the last goes without its end marker, so the next
        // part's first chunk continues the stream.
        const bool last = i + 1 == parts->size();
        if (!out->Write(stream.data(), last ? stream.size() : stream.size() - 1))
            return false;
        stream = ByteSink();
    }
    return true;
}

} // namespace binpatch
