// Rebuilds arbitrary bytes as a preprocessed container within a 1 MiB limit;
// a rebuilt file must keep to the limit, and so must the memory the rebuild
// takes: the bytes it holds at its peak (counted through the sanitizer's
// allocation hooks) may not pass a small multiple of the limit.
//
// Input: one flag byte, then with bit 0 clear a whole container (magic, CRC,
// directive, LZMA2 body), read as the unpack reads it; with bit 0 set the
// decoded body itself (the stream set), which the target compresses into a
// block first, so that mutations reach the programs and the diff rather
// than dying in the compressed stream.
#include "lzmaioout.h"
#include "packedfile.h"
#include "streams.h"

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace binpatch;

namespace {

constexpr uint64_t kLimit = 1u << 20;
// What one rebuild may hold at once: the body, one program's tables, the
// assembled images, the diff's areas and the file, each bounded by a few
// times the limit.
constexpr int64_t kMemoryLimit = 96 * int64_t(kLimit);

std::atomic<bool> gCounting(false);
std::atomic<int64_t> gHeld(0);
std::atomic<int64_t> gPeak(0);

void OnMalloc(const volatile void*, size_t size)
{
    if (!gCounting)
        return;
    const int64_t held = gHeld += int64_t(size);
    int64_t peak = gPeak;
    while (held > peak && !gPeak.compare_exchange_weak(peak, held)) {
    }
}

void OnFree(const volatile void* p)
{
    if (gCounting && p)
        gHeld -= int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

const int gHooks = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);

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
    (void)gHooks;
    gHeld = 0;
    gPeak = 0;
    gCounting = true;
    bool ok = false;
    uint64_t rebuilt = 0;
    {
        ByteSink out;
        ok = UnpackDisAndDiff(&in, &out, kLimit);
        rebuilt = out.size();
    }
    gCounting = false;
    if ((ok && rebuilt > kLimit) || gPeak > kMemoryLimit)
        std::abort();
    return 0;
}
