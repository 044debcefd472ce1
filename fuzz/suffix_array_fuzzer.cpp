// Sorts the suffixes of arbitrary short byte strings and compares the result
// with a naive sort. The first byte folds the others onto a small alphabet
// (1 to 256 symbols), so runs and repeats that drive the recursion are common.
#include "suffixarray.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace binpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8193)
        return 0;
    const unsigned symbols = unsigned(data[0]) + 1;
    std::vector<uint8_t> text(data + 1, data + size);
    for (uint8_t& c : text)
        c = static_cast<uint8_t>(c % symbols);
    const int32_t n = static_cast<int32_t>(text.size());
    // One guard entry behind the array shows writes past its end. The
    // entries before it start out as garbage made from the input: the result
    // must not depend on them.
    std::vector<int32_t> sa(size_t(n) + 1, -7);
    for (int32_t i = 0; i < n; ++i)
        sa[size_t(i)] = int32_t(uint32_t(data[size_t(i) % size]) * 0x9E3779B1u + uint32_t(i));
    uint8_t none = 0;
    if (BuildSuffixArray(n ? text.data() : &none, sa.data(), n) != 0 || sa[size_t(n)] != -7)
        __builtin_trap();
    std::vector<int32_t> expected(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        expected[size_t(i)] = i;
    const uint8_t* t = text.data();
    std::sort(expected.begin(), expected.end(), [t, n](int32_t a, int32_t b) {
        const int32_t common = std::min(n - a, n - b);
        const int c = std::memcmp(t + a, t + b, size_t(common));
        return c != 0 ? c < 0 : a > b; // a proper prefix sorts first
    });
    if (!std::equal(expected.begin(), expected.end(), sa.begin()))
        __builtin_trap();
    return 0;
}
