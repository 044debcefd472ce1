#include "lzma2decoding.h"

#include "logerror.h"

#include <cstdlib>
#include <limits>
#include <string>

namespace binpatch {

namespace {

// Most bytes one LZMA2 chunk decodes to, and fewest bytes it takes (control
// byte, two size fields, at least one compressed byte).
constexpr uint64_t kMaxChunkOutput = uint64_t(1) << 21;
constexpr uint64_t kMinChunkInput = 6;

} // namespace

bool StartLzma2Decoder(lzma_stream* strm, uint8_t property, uint64_t declared, uint64_t compressedBytes,
                       lzma_ret* ret, uint64_t dictionaryCap)
{
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    *ret = lzma_properties_decode(&filters[0], nullptr, &property, 1);
    if (*ret != LZMA_OK) {
        LogError("Error uncompressing data " + std::to_string(Lzma2DecodeResultNumber(*ret, false)));
        return false;
    }
    lzma_options_lzma* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The dictionary never needs to exceed what the block decodes to, which
    // is at most the declared size and at most what its compressed bytes can
    // produce; neither the property byte nor the declared size alone sizes it.
    const uint64_t chunks = compressedBytes / kMinChunkInput + 1;
    const uint64_t producible = chunks > std::numeric_limits<uint64_t>::max() / kMaxChunkOutput
                                    ? std::numeric_limits<uint64_t>::max()
                                    : chunks * kMaxChunkOutput;
    uint64_t reachable = declared < producible ? declared : producible;
    if (dictionaryCap < reachable)
        reachable = dictionaryCap;
    const uint64_t neededDict = reachable < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : reachable;
    if (neededDict < options->dict_size)
        options->dict_size = static_cast<uint32_t>(neededDict);
    *ret = lzma_raw_decoder(strm, filters);
    std::free(options);
    return true;
}

int Lzma2DecodeResultNumber(lzma_ret ret, bool inputExhausted)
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

bool FindLzma2StreamEnd(const uint8_t* data, uint64_t size, uint64_t* length)
{
    // Control byte 0 ends the stream; 1 and 2 start an uncompressed chunk
    // (two bytes of size - 1); 0x80 and above an LZMA chunk (five size bits in
    // the control byte, two more bytes of unpacked size - 1, two bytes of
    // packed size - 1, and a property byte from 0xC0 on).
    uint64_t pos = 0;
    while (pos < size) {
        const uint8_t control = data[pos];
        if (control == 0) {
            *length = pos + 1;
            return true;
        }
        uint64_t header = 0;
        uint64_t payload = 0;
        if (control == 1 || control == 2) {
            header = 3;
            if (size - pos < header)
                return false;
            payload = ((uint64_t(data[pos + 1]) << 8) | data[pos + 2]) + 1;
        } else if (control >= 0x80) {
            header = control >= 0xC0 ? 6 : 5;
            if (size - pos < header)
                return false;
            payload = ((uint64_t(data[pos + 3]) << 8) | data[pos + 4]) + 1;
        } else {
            return false;
        }
        if (size - pos - header < payload)
            return false;
        pos += header + payload;
    }
    return false;
}

} // namespace binpatch
