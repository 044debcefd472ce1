#include "rva_numbering.h"

#include <algorithm>
#include <memory>
#include <new>

namespace binpatch {

namespace {

inline uint32_t BitCount(uint64_t word)
{
#if defined(__POPCNT__)
    return static_cast<uint32_t>(__builtin_popcountll(word));
#else
    word -= (word >> 1) & 0x5555555555555555ull;
    word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((word * 0x0101010101010101ull) >> 56);
#endif
}

// One bit per address between the lowest and the highest target: where the
// targets lie close together (code referring to itself), numbering is a
// count of the bits below each one.
bool NumberThroughBitmap(uint32_t* refs, uint64_t count, uint32_t lowest, uint64_t words,
                         CheckedBuffer<uint32_t>* labels)
{
    std::unique_ptr<uint64_t[]> bits(new (std::nothrow) uint64_t[words]());
    std::unique_ptr<uint32_t[]> ranks(new (std::nothrow) uint32_t[words]);
    if (!bits || !ranks)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t at = refs[i] - lowest;
        bits[at >> 6] |= uint64_t(1) << (at & 63);
    }
    uint64_t distinct = 0;
    for (uint64_t w = 0; w < words; ++w) {
        ranks[w] = static_cast<uint32_t>(distinct);
        distinct += BitCount(bits[w]);
    }
    if (!labels->Reserve(distinct))
        return false;
    uint32_t* out = labels->data();
    for (uint64_t w = 0; w < words; ++w) {
        for (uint64_t word = bits[w]; word != 0; word &= word - 1)
            *out++ = lowest + static_cast<uint32_t>(w * 64 + static_cast<uint64_t>(__builtin_ctzll(word)));
    }
    if (!labels->CommitReserved(distinct))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t at = refs[i] - lowest;
        const uint64_t below = bits[at >> 6] & ((uint64_t(1) << (at & 63)) - 1);
        refs[i] = ranks[at >> 6] + BitCount(below);
    }
    return true;
}

// Targets spread over the address space: sort a copy, and look each one up.
bool NumberThroughSorting(uint32_t* refs, uint64_t count, CheckedBuffer<uint32_t>* labels)
{
    if (!labels->Append(refs, count))
        return false;
    uint32_t* first = labels->data();
    std::sort(first, first + count);
    const uint64_t distinct = static_cast<uint64_t>(std::unique(first, first + count) - first);
    labels->Resize(distinct, 0);
    for (uint64_t i = 0; i < count; ++i)
        refs[i] = static_cast<uint32_t>(std::lower_bound(first, first + distinct, refs[i]) - first);
    return true;
}

} // namespace

bool NumberReferencedRvas(CheckedBuffer<uint32_t>* references, CheckedBuffer<uint32_t>* labels)
{
    labels->Release();
    if (references->IsFailed())
        return false;
    const uint64_t count = references->size();
    if (count == 0)
        return true;
    uint32_t* refs = references->data();
    const auto range = std::minmax_element(refs, refs + count);
    const uint64_t span = uint64_t(*range.second) - *range.first + 1;
    const uint64_t words = (span + 63) / 64;
    // The bitmap and its counts take 12 bytes per 64 addresses; they are
    // used only where that is no more than the sorted copy would take, give
    // or take a little.
    if (words <= (count * 8 + 65536) / 12)
        return NumberThroughBitmap(refs, count, *range.first, words, labels);
    return NumberThroughSorting(refs, count, labels);
}

} // namespace binpatch
