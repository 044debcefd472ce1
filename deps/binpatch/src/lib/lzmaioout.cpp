#include "lzmaioout.h"

#include "log.h"
#include "logerror.h"

#include <lzma.h>

#include <cstdlib>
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
// Lines named by the assertion line of a missing encoder.
constexpr int kSourceEncoderCheckLine = 52;
constexpr int kMemoryEncoderCheckLine = 63;
// Most bytes one LZMA2 chunk decodes to, and fewest bytes it takes (control
// byte, two size fields, at least one compressed byte).
constexpr uint64_t kMaxChunkOutput = uint64_t(1) << 21;
constexpr uint64_t kMinChunkInput = 6;

uint64_t Min(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

struct StreamCloser {
    lzma_stream* stream;
    ~StreamCloser() { lzma_end(stream); }
};

// Decodes into out's free space, growing it only as decoded bytes arrive.
// Returns the library's result; *produced counts the committed bytes.
lzma_ret DecodeInto(lzma_stream* strm, ByteSink* out, uint64_t origSize, uint64_t declared, uint64_t* produced,
                    bool* allocFailed)
{
    for (;;) {
        const uint64_t room = out->capacity() - out->size();
        const uint64_t want = Min(room, declared - *produced);
        // The library refuses a null output pointer even for an empty buffer.
        uint8_t dummy = 0;
        strm->next_out = want != 0 ? out->data() + out->size() : &dummy;
        strm->avail_out = static_cast<size_t>(want);
        const lzma_ret ret = lzma_code(strm, LZMA_FINISH);
        const uint64_t got = want - strm->avail_out;
        out->CommitReserved(got);
        *produced += got;
        if (ret != LZMA_OK)
            return ret;
        if (strm->avail_out == 0 && *produced < declared) {
            const uint64_t limit = origSize + declared;
            const uint64_t doubled = out->capacity() > limit / 2 ? limit : out->capacity() * 2;
            if (!out->Reserve(Min(limit, doubled < 256 ? 256 : doubled))) {
                *allocFailed = true;
                return LZMA_MEM_ERROR;
            }
        }
    }
}

// The decoder's result in the numbering that these error lines have always
// used: 0 decoded (but to another size), 1 corrupt data, 2 out of memory,
// 4 unsupported property byte, 6 input ended before the stream did.
int DecodeResultNumber(lzma_ret ret, bool inputExhausted)
{
    switch (ret) {
    case LZMA_STREAM_END:
        return 0;
    case LZMA_MEM_ERROR:
        return 2;
    case LZMA_OPTIONS_ERROR:
        return 4;
    case LZMA_BUF_ERROR:
        return inputExhausted ? 6 : 1;
    default:
        return 1;
    }
}

// encoderCheckLine: the line that the assertion line names when no encoder
// can be made (one per public form).
bool SetUpLzma2Encoder(lzma_stream* strm, uint64_t unpackedSize, ByteSink* out, int encoderCheckLine)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, kLzma2Preset)) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t property = 0;
    if (lzma_properties_encode(&filters[0], &property) != LZMA_OK) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    // A dictionary larger than the input gains nothing; the property byte
    // still announces the level's dictionary, which any reader accepts.
    const uint64_t usefulDict = unpackedSize < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : unpackedSize;
    if (usefulDict < options.dict_size)
        options.dict_size = static_cast<uint32_t>(usefulDict);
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

bool RunLzma2Encoder(lzma_stream* strm, const uint8_t* data, uint64_t size, ByteSink* out)
{
    uint8_t chunk[kEncodeChunk];
    strm->next_in = data;
    strm->avail_in = static_cast<size_t>(size);
    for (;;) {
        strm->next_out = chunk;
        strm->avail_out = sizeof chunk;
        const lzma_ret ret = lzma_code(strm, LZMA_FINISH);
        const size_t got = sizeof chunk - strm->avail_out;
        if ((ret != LZMA_OK && ret != LZMA_STREAM_END) || !out->Write(chunk, got)) {
            LogError("Error Lzma2Enc_Encode");
            return false;
        }
        if (ret == LZMA_STREAM_END)
            return true;
    }
}

bool EncodeBlock(const uint8_t* data, uint64_t size, ByteSink* out, int encoderCheckLine)
{
    if (size > std::numeric_limits<size_t>::max())
        return false;
    lzma_stream strm = LZMA_STREAM_INIT;
    StreamCloser closer{&strm};
    return SetUpLzma2Encoder(&strm, size, out, encoderCheckLine) && RunLzma2Encoder(&strm, data, size, out);
}

} // namespace

bool ReadLzma2Block(ByteSource* in, ByteSink* out)
{
    uint8_t property = 0;
    if (!in->Read(&property, 1)) {
        LogError("Error read LZMA2 properties");
        return false;
    }
    uint32_t declared = 0;
    if (!in->ReadVarint32(&declared)) {
        LogError("Error read LZMA2 unpack size");
        return false;
    }

    const uint64_t origSize = out->size();
    const uint64_t justified = in->remaining() > kInitialDecodeRoom / kExpectedRatio
                                   ? in->remaining() * kExpectedRatio
                                   : kInitialDecodeRoom;
    const uint64_t initial = Min(declared, justified);
    if (initial > std::numeric_limits<uint64_t>::max() - origSize || !out->Reserve(origSize + initial)) {
        LogError("unable to allocate sink space");
        return false;
    }

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_properties_decode(&filters[0], nullptr, &property, 1);
    if (ret != LZMA_OK) {
        LogError("Error uncompressing data " + std::to_string(DecodeResultNumber(ret, false)));
        return false;
    }
    lzma_options_lzma* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The dictionary never needs to exceed what the block decodes to, which
    // is at most the declared size and at most what its compressed bytes can
    // produce; neither the property byte nor the declared size alone sizes it.
    const uint64_t chunks = in->remaining() / kMinChunkInput + 1;
    const uint64_t producible = chunks > std::numeric_limits<uint64_t>::max() / kMaxChunkOutput
                                    ? std::numeric_limits<uint64_t>::max()
                                    : chunks * kMaxChunkOutput;
    const uint64_t reachable = Min(declared, producible);
    const uint64_t neededDict = reachable < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : reachable;
    if (neededDict < options->dict_size)
        options->dict_size = static_cast<uint32_t>(neededDict);

    lzma_stream strm = LZMA_STREAM_INIT;
    StreamCloser closer{&strm};
    ret = lzma_raw_decoder(&strm, filters);
    std::free(options);
    uint64_t produced = 0;
    bool allocFailed = false;
    if (ret == LZMA_OK) {
        strm.next_in = in->current();
        strm.avail_in = static_cast<size_t>(in->remaining());
        ret = DecodeInto(&strm, out, origSize, declared, &produced, &allocFailed);
    }

    if (ret == LZMA_STREAM_END && produced == declared) {
        in->Skip(strm.total_in);
        return true;
    }
    if (allocFailed) {
        LogError("unable to allocate sink space");
        return false;
    }
    out->Resize(origSize, 0);
    LogError("Error uncompressing data " + std::to_string(DecodeResultNumber(ret, strm.avail_in == 0)));
    return false;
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

} // namespace binpatch
