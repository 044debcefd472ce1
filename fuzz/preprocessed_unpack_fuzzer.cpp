// Rebuilds arbitrary bytes as a preprocessed container: the header (magic,
// CRC, directive) is read as the unpack reads it, and a directive-2 body is
// rebuilt within a 1 MiB limit. A rebuilt file must keep to the limit.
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
    // A copy of its own, so that reads past the input are seen.
    const std::vector<uint8_t> bytes(data, data + size);
    ByteSource in(bytes.data(), bytes.size());
    uint32_t magic = 0, crc = 0, directive = 0;
    if (!in.ReadVarint32(&magic) || !in.ReadVarint32(&crc) || !in.ReadVarint32(&directive)
        || magic != kPackedFileMagic || directive != kDirectiveDisAndDiff)
        return 0;
    ByteSink out;
    if (UnpackDisAndDiff(&in, &out, kLimit) && out.size() > kLimit)
        std::abort();
    return 0;
}
