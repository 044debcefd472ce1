// Rebuilds arbitrary bytes as a preprocessed container within a 1 MiB limit;
// a rebuilt file must keep to the limit.
//
// Input: one flag byte, then with bit 0 clear a whole container (magic, CRC,
// directive, LZMA2 body), read as the unpack reads it; with bit 0 set the
// decoded body itself (the stream set), which the target compresses into a
// block first, so that mutations reach the programs and the diff rather
// than dying in the compressed stream.
#include "lzmaioout.h"
#include "packedfile.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace binpatch;

namespace {

constexpr uint64_t kLimit = 1u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool rawBody = (data[0] & 1) != 0;
    ++data;
    --size;
    ByteSink block;
    if (rawBody) {
        if (!WriteLzma2Block(data, size, &block))
            std::abort();
    } else if (!block.Write(data, size)) {
        std::abort();
    }
    // A copy of its own, so that reads past the input are seen.
    const std::vector<uint8_t> bytes(block.begin(), block.end());
    ByteSource in(bytes.data(), bytes.size());
    if (!rawBody) {
        uint32_t magic = 0, crc = 0, directive = 0;
        if (!in.ReadVarint32(&magic) || !in.ReadVarint32(&crc) || !in.ReadVarint32(&directive)
            || magic != kPackedFileMagic || directive != kDirectiveDisAndDiff)
            return 0;
    }
    ByteSink out;
    if (UnpackDisAndDiff(&in, &out, kLimit) && out.size() > kLimit)
        std::abort();
    return 0;
}
