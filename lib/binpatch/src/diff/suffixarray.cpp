#include "suffixarray.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace binpatch {
namespace {

// Symbol counters of one sorting level: the bucket sizes and the bucket
// bounds. Each array lives either on the heap (owned here) or in free space
// behind the output array; when only one array could be had, sizes and bounds
// share it and the sizes are counted again whenever bounds are needed.
class BucketCounters
{
public:
    ~BucketCounters()
    {
        delete[] m_heapSizes;
        delete[] m_heapBounds;
    }

    // Lays out the two arrays for an alphabet of k symbols, with fs free
    // entries behind SA[0..n). False when heap memory cannot be had.
    bool Allocate(int32_t* SA, int32_t n, int32_t fs, int32_t k)
    {
        int32_t* freeEnd = SA + n + fs;
        if (k <= 256) {
            m_sizes = m_heapSizes = new (std::nothrow) int32_t[k];
            if (m_sizes == nullptr)
                return false;
            if (fs >= k) {
                m_bounds = freeEnd - k;
            } else {
                m_bounds = m_heapBounds = new (std::nothrow) int32_t[k];
                if (m_bounds == nullptr)
                    return false;
            }
        } else if (fs >= k) {
            m_sizes = freeEnd - k;
            m_sizesInFreeSpace = true;
            if (fs - k >= k) {
                m_bounds = freeEnd - 2 * k;
            } else if (k <= 1024) {
                m_bounds = m_heapBounds = new (std::nothrow) int32_t[k];
                if (m_bounds == nullptr)
                    return false;
            } else {
                m_bounds = m_sizes;
                m_shared = true;
            }
        } else {
            m_sizes = m_bounds = m_heapSizes = new (std::nothrow) int32_t[k];
            if (m_sizes == nullptr)
                return false;
            m_shared = true;
        }
        return true;
    }

    template <class Sym>
    void CountSymbols(const Sym* T, int32_t n, int32_t k)
    {
        std::fill(m_sizes, m_sizes + k, 0);
        int32_t i = 0;
        if (sizeof(Sym) == 1) {
            // Four counters per byte value, so that runs of one byte do not
            // wait on the same counter.
            int32_t counts[4][256] = {};
            for (; i + 4 <= n; i += 4) {
                ++counts[0][T[i]];
                ++counts[1][T[i + 1]];
                ++counts[2][T[i + 2]];
                ++counts[3][T[i + 3]];
            }
            for (int32_t c = 0; c < k; ++c)
                m_sizes[c] = counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c];
        }
        // A large alphabet's counters are far apart: each is loaded ahead.
        for (; i < n; ++i) {
            if (sizeof(Sym) > 1 && i + 32 < n)
                __builtin_prefetch(m_sizes + T[i + 32], 1);
            ++m_sizes[T[i]];
        }
    }

    // The sizes must be counted again when free space behind the output was
    // used for something else since they were counted (the reduced string and
    // the recursion live there).
    template <class Sym>
    void RecountIfOverwritten(const Sym* T, int32_t n, int32_t k)
    {
        if (m_sizesInFreeSpace && !m_shared)
            CountSymbols(T, n, k);
    }

    // Fills the bounds with the first index (ends = false) or one past the
    // last index (ends = true) of every symbol's bucket.
    template <class Sym>
    int32_t* ComputeBounds(const Sym* T, int32_t n, int32_t k, bool ends)
    {
        if (m_shared)
            CountSymbols(T, n, k);
        int32_t sum = 0;
        for (int32_t c = 0; c < k; ++c) {
            const int32_t count = m_sizes[c];
            sum += count;
            m_bounds[c] = ends ? sum : sum - count;
        }
        return m_bounds;
    }

private:
    int32_t* m_sizes = nullptr;
    int32_t* m_bounds = nullptr;
    int32_t* m_heapSizes = nullptr;
    int32_t* m_heapBounds = nullptr;
    bool m_shared = false;
    bool m_sizesInFreeSpace = false;
};

// Reverses the bit order of a word.
inline uint64_t ReverseBits(uint64_t x)
{
    x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(x);
}

// Bit k of *less / *equal tells whether T[from + k] is smaller than / equal
// to T[from + k + 1], for k = 0..63.
inline void CompareNext(const uint8_t* T, int32_t from, uint64_t* less, uint64_t* equal)
{
#if defined(__SSE2__)
    uint64_t lt = 0, eq = 0;
    for (int k = 0; k < 64; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(T + from + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(T + from + k + 1));
        const __m128i same = _mm_cmpeq_epi8(a, b);
        // a <= b (unsigned) exactly when min(a, b) == a.
        const __m128i notAbove = _mm_cmpeq_epi8(_mm_min_epu8(a, b), a);
        eq |= uint64_t(uint32_t(_mm_movemask_epi8(same))) << k;
        lt |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_andnot_si128(same, notAbove)))) << k;
    }
    *less = lt;
    *equal = eq;
#else
    uint64_t lt = 0, eq = 0;
    for (int k = 0; k < 64; ++k) {
        lt |= uint64_t(T[from + k] < T[from + k + 1]) << k;
        eq |= uint64_t(T[from + k] == T[from + k + 1]) << k;
    }
    *less = lt;
    *equal = eq;
#endif
}

inline void CompareNext(const int32_t* T, int32_t from, uint64_t* less, uint64_t* equal)
{
    uint64_t lt = 0, eq = 0;
#if defined(__SSE2__)
    for (int k = 0; k < 64; k += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(T + from + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(T + from + k + 1));
        eq |= uint64_t(uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))))) << k;
        lt |= uint64_t(uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(a, b))))) << k;
    }
#else
    for (int k = 0; k < 64; ++k) {
        lt |= uint64_t(T[from + k] < T[from + k + 1]) << k;
        eq |= uint64_t(T[from + k] == T[from + k + 1]) << k;
    }
#endif
    *less = lt;
    *equal = eq;
}

// Calls visit(p) for every leftmost-S position p of T, from the last to the
// first. A position is S-type when its suffix is smaller than the next one;
// the last position is L-type (the empty suffix behind it is the smallest).
//
// The types of 64 positions are found at once, from word masks of which
// positions are smaller than / equal to the next one: a position is S-type
// when it is smaller, or equal and the next one is S-type. With the bits in
// reverse text order the S-type runs through equal positions like a carry
// through an addition.
template <class Sym, class Visit>
void ForEachLmsBackwards(const Sym* T, int32_t n, Visit visit)
{
    // Positions from top on are classified; topIsS is the type of top.
    int32_t top = n - 1;
    bool topIsS = false;
    while (top >= 64) {
        uint64_t less, equal;
        CompareNext(T, top - 64, &less, &equal);
        // Bit j stands for position top - 1 - j from here on.
        const uint64_t g = ReverseBits(less);
        const uint64_t e = ReverseBits(equal);
        const uint64_t carries = (g + (g | e) + uint64_t(topIsS)) ^ e;
        const uint64_t isS = g | (e & carries);
        if (topIsS && !(isS & 1))
            visit(top);
        // Position top - 64 (bit 63) waits for the type of its predecessor.
        uint64_t lms = isS & ~(isS >> 1) & ~(uint64_t(1) << 63);
        while (lms != 0) {
            visit(top - 1 - __builtin_ctzll(lms));
            lms &= lms - 1;
        }
        top -= 64;
        topIsS = (isS >> 63) != 0;
    }
    for (int32_t i = top - 1; i >= 0; --i) {
        const bool isS = T[i] < T[i + 1] || (T[i] == T[i + 1] && topIsS);
        if (topIsS && !isS)
            visit(i + 1);
        topIsS = isS;
    }
}

// True when the n symbols at a and at b are equal. With quick set both
// strings have at least 16 bytes behind them: most leftmost-S substrings are
// that short and are compared in two word loads each, without a loop.
template <class Sym>
inline bool SameSymbols(const Sym* a, const Sym* b, int32_t n, bool quick)
{
    const uint32_t bytes = uint32_t(n) * uint32_t(sizeof(Sym));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (quick && bytes <= 16) {
        uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&a1, reinterpret_cast<const uint8_t*>(a) + 8, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&b1, reinterpret_cast<const uint8_t*>(b) + 8, 8);
        // The first bytes in memory are the low ones of each word.
        const uint64_t all = ~uint64_t(0);
        const uint64_t m0 = bytes >= 8 ? all : all >> (64 - 8 * bytes);
        const uint64_t m1 = bytes >= 16 ? all : bytes <= 8 ? 0 : all >> (128 - 8 * bytes);
        return (((a0 ^ b0) & m0) | ((a1 ^ b1) & m1)) == 0;
    }
#else
    (void)quick;
#endif
    return std::memcmp(a, b, bytes) == 0;
}

// How far ahead of the scan the text symbol before an entry is loaded; with a
// large alphabet its bucket counter is loaded half as far ahead.
constexpr int32_t kPrefetchDistance = 64;

// Below this length the symbols and bucket counters of a level stay in the
// cache, and loading the counters ahead costs more than it saves.
constexpr int32_t kFarBuckets = 1 << 17;

// The symbol before the suffix in entry p, loaded ahead of the scan. The
// entry may not be written yet, or be one with nothing to induce; the address
// stays inside the text all the same.
template <class Sym>
inline void PrefetchBefore(const Sym* T, int32_t n, int32_t p)
{
    __builtin_prefetch(T + std::min(uint32_t(p) - 1u, uint32_t(n - 1)));
}

template <class Sym>
inline void PrefetchBucketBefore(const Sym* T, const int32_t* B, int32_t p)
{
    __builtin_prefetch(B + T[(p - 1) & -int32_t(p > 0)]);
}

// a where mask is all ones, b where it is zero.
inline int32_t Select(int32_t mask, int32_t a, int32_t b)
{
    return b ^ ((a ^ b) & mask);
}

// The induction scans below keep what the next scan needs in the sign of each
// entry instead of in a type array. During the L scan a positive entry p is
// one whose predecessor p - 1 is L-type and must be placed; during the S scan
// a positive entry is one whose predecessor is S-type. The scans do not
// branch on the data: an entry with nothing to induce stores its own new
// value instead, and the bucket counter it reads is left as it was.
//
// In the L scan (B: bucket starts) every entry read is complemented, so an
// entry whose predecessor is S-type (negative here) is positive for the S
// scan. With keepInduced false an entry that induced something is cleared
// instead, which is all the first stage needs.
template <class Sym, bool keepInduced>
inline void InduceFromL(const Sym* T, int32_t* SA, int32_t n, int32_t* B, int32_t i)
{
    if (i + kPrefetchDistance < n)
        PrefetchBefore(T, n, SA[i + kPrefetchDistance]);
    if (sizeof(Sym) > 1 && n > kFarBuckets && i + kPrefetchDistance / 2 < n)
        PrefetchBucketBefore(T, B, SA[i + kPrefetchDistance / 2]);
    const int32_t p = SA[i];
    const int32_t induce = -int32_t(p > 0);
    const int32_t own = keepInduced ? ~p : Select(induce, 0, ~p);
    SA[i] = own;
    const int32_t j = (p - 1) & induce;
    const int32_t c = T[j];
    const int32_t before = T[j - int32_t(j > 0)];
    const int32_t value = j ^ -int32_t(before < c);
    const int32_t slot = B[c];
    SA[Select(induce, slot, i)] = Select(induce, value, own);
    B[c] = slot - induce;
}

// The last suffix is L-type and the smallest of its bucket: it follows the
// empty suffix, which is smaller than all others. It starts the L scan.
template <class Sym>
inline void PlaceLastSuffix(const Sym* T, int32_t* SA, int32_t n, int32_t* B)
{
    const int32_t j = n - 1;
    const int32_t c = T[j];
    SA[B[c]++] = (j > 0 && T[j - 1] < c) ? ~j : j;
}

template <class Sym, bool keepInduced>
void InduceL(const Sym* T, int32_t* SA, int32_t n, int32_t* B)
{
    PlaceLastSuffix(T, SA, n, B);
    for (int32_t i = 0; i < n; ++i)
        InduceFromL<Sym, keepInduced>(T, SA, n, B, i);
}

// The same scan, bucket by bucket, reading only the entries that can induce
// something: the L-type part of each bucket (it ends where the bucket's start
// counter has got to when the scan reaches it) and the leftmost-S entries at
// its end, from seeds[c] to ends[c]. The S-type part before those is neither
// read nor needs to be cleared: the S scan fills every entry of it before it
// reads it. B holds the bucket starts.
template <bool keepInduced>
void InduceLByBuckets(const uint8_t* T, int32_t* SA, int32_t n, int32_t* B, const int32_t* seeds,
                      const int32_t* ends)
{
    PlaceLastSuffix(T, SA, n, B);
    int32_t i = 0;
    for (int32_t c = 0; c < 256; ++c) {
        for (; i < B[c]; ++i)
            InduceFromL<uint8_t, keepInduced>(T, SA, n, B, i);
        for (i = seeds[c]; i < ends[c]; ++i)
            InduceFromL<uint8_t, keepInduced>(T, SA, n, B, i);
    }
}

// The S scan (B: one past each bucket's end) writes a suffix negative when its
// predecessor is L-type or when it has none. With restoreSigns every entry is
// non-negative afterwards. Without, the scan is the first stage's: the
// leftmost-S entries it wrote are the only ones below -1 when it reads them,
// in the order of their substrings, and it gathers them at the end of SA,
// the smallest at SA[n - m]. The gathered ones lie at or behind the entry
// being read: there are no more of them than entries read, and the scan
// writes only before that entry.
template <class Sym, bool restoreSigns>
void InduceS(const Sym* T, int32_t* SA, int32_t n, int32_t* B)
{
    int32_t* gathered = SA + n - 1;
    for (int32_t i = n - 1; i >= 0; --i) {
        if (i >= kPrefetchDistance)
            PrefetchBefore(T, n, SA[i - kPrefetchDistance]);
        if (sizeof(Sym) > 1 && n > kFarBuckets && i >= kPrefetchDistance / 2)
            PrefetchBucketBefore(T, B, SA[i - kPrefetchDistance / 2]);
        const int32_t p = SA[i];
        const int32_t induce = -int32_t(p > 0);
        const int32_t j = (p - 1) & induce;
        const int32_t c = T[j];
        const int32_t before = T[j - int32_t(j > 0)];
        const int32_t value = j ^ -(int32_t(j == 0) | int32_t(before > c));
        const int32_t slot = B[c] + induce;
        const int32_t own = restoreSigns ? p ^ (p >> 31) : p;
        SA[Select(induce, slot, i)] = Select(induce, value, own);
        B[c] = slot;
        if (!restoreSigns) {
            *gathered = ~p;
            gathered -= int32_t(p < -1);
        }
    }
}

// Sorts the suffixes of T (n symbols below k) into SA; fs entries behind
// SA[0..n) are free for working storage. 0 on success, -2 without memory.
template <class Sym>
int32_t SortSuffixes(const Sym* T, int32_t* SA, int32_t fs, int32_t n, int32_t k)
{
    BucketCounters counters;
    if (!counters.Allocate(SA, n, fs, k))
        return -2;

    // A byte text's L scans go bucket by bucket (see InduceLByBuckets): they
    // need where each bucket ends and where its leftmost-S entries start, and
    // the array is not cleared for them.
    constexpr bool kByBuckets = std::is_same<Sym, uint8_t>::value;
    int32_t ends[kByBuckets ? 256 : 1];
    int32_t seeds[kByBuckets ? 256 : 1];
    auto induceL = [&](auto keepInduced) {
        int32_t* starts = counters.ComputeBounds(T, n, k, false);
        if constexpr (kByBuckets)
            InduceLByBuckets<decltype(keepInduced)::value>(T, SA, n, starts, seeds, ends);
        else
            InduceL<Sym, decltype(keepInduced)::value>(T, SA, n, starts);
    };

    // Stage 1: sort the LMS substrings.
    counters.CountSymbols(T, n, k);
    int32_t* B = counters.ComputeBounds(T, n, k, true);
    if constexpr (kByBuckets)
        std::copy(B, B + k, ends);
    else
        std::fill(SA, SA + n, 0);
    // With a large alphabet the bucket counters of a batch of positions
    // are loaded before any is used.
    int32_t m = 0;
    int32_t batch[256];
    int32_t batched = 0;
    auto placeBatch = [&]() {
        if (sizeof(Sym) > 1) {
            for (int32_t f = 0; f < batched; ++f)
                __builtin_prefetch(B + T[batch[f]], 1);
            for (int32_t f = 0; f < batched; ++f)
                __builtin_prefetch(SA + B[T[batch[f]]] - 1, 1);
        }
        for (int32_t f = 0; f < batched; ++f)
            SA[--B[T[batch[f]]]] = batch[f];
        m += batched;
        batched = 0;
    };
    ForEachLmsBackwards(T, n, [&](int32_t p) {
        batch[batched++] = p;
        if (batched == 256)
            placeBatch();
    });
    placeBatch();
    if constexpr (kByBuckets)
        std::copy(B, B + k, seeds);

    if (m >= 2) {
        // The sorted LMS substrings end up in SA[n - m .. n).
        induceL(std::false_type());
        InduceS<Sym, false>(T, SA, n, counters.ComputeBounds(T, n, k, true));
        const int32_t* sorted = SA + n - m;

        // Name the sorted LMS substrings. The length of the substring at p
        // (up to and including the next LMS position) and then its name are
        // kept at SA[p / 2]: LMS positions are at least two apart and m is
        // at most n / 2, so these slots are distinct and before the sorted
        // ones.
        std::fill(SA, SA + n - m, 0);
        int32_t nextLms = n;
        ForEachLmsBackwards(T, n, [&](int32_t p) {
            SA[p >> 1] = nextLms - p + 1;
            nextLms = p;
        });
        int32_t names = 0;
        int32_t previous = 0;
        int32_t previousLength = 0;
        // Substrings closer than this to the end are compared the slow way.
        const int32_t quickEnd = n - int32_t(16 / sizeof(Sym));
        for (int32_t i = 0; i < m; ++i) {
            if (i + kPrefetchDistance < m) {
                const int32_t ahead = sorted[i + kPrefetchDistance];
                __builtin_prefetch(SA + (ahead >> 1));
                __builtin_prefetch(T + ahead);
            }
            const int32_t p = sorted[i];
            const int32_t length = SA[p >> 1];
            // The last LMS substring runs into the end of the string and so
            // equals no other one: its length reaches past n. The first one
            // has no predecessor (its previous length 0 differs).
            const bool same = length == previousLength && length <= n - p && length <= n - previous &&
                              SameSymbols(T + p, T + previous, length, p <= quickEnd && previous <= quickEnd);
            names += int32_t(!same);
            previous = same ? previous : p;
            previousLength = length;
            SA[p >> 1] = names;
        }

        if (names < m) {
            // The names in text order form the reduced string, stored at the
            // end of the free space (the sorted substrings are done with);
            // SA[m .. its start) is the recursion's free space.
            int32_t* reduced = SA + n + fs - m;
            for (int32_t i = 0, r = 0; r < m; ++i) {
                const int32_t name = SA[i];
                reduced[r] = name - 1;
                r += int32_t(name != 0);
            }
            if (SortSuffixes<int32_t>(reduced, SA, fs + n - 2 * m, m, names) != 0)
                return -2;
            int32_t r = m - 1;
            ForEachLmsBackwards(T, n, [&](int32_t p) { reduced[r--] = p; });
            for (int32_t i = 0; i < m; ++i) {
                if (i + kPrefetchDistance < m)
                    __builtin_prefetch(reduced + SA[i + kPrefetchDistance]);
                SA[i] = reduced[SA[i]];
            }
        } else {
            // With unique names the LMS substring order is the LMS suffix
            // order.
            std::copy(sorted, sorted + m, SA);
        }

        // Stage 2: place the sorted LMS suffixes at their bucket ends, in
        // order, and induce all the others from them.
        counters.RecountIfOverwritten(T, n, k);
        B = counters.ComputeBounds(T, n, k, true);
        // Each position is read before anything is placed there.
        if (!kByBuckets)
            std::fill(SA + m, SA + n, 0);
        for (int32_t i = m - 1; i >= 0; --i) {
            if (i >= kPrefetchDistance)
                __builtin_prefetch(T + SA[i - kPrefetchDistance]);
            const int32_t p = SA[i];
            if (!kByBuckets)
                SA[i] = 0;
            SA[--B[T[p]]] = p;
        }
        if constexpr (kByBuckets)
            std::copy(B, B + k, seeds);
    }
    // With fewer than two LMS positions the one there is already sits at its
    // bucket's end.
    induceL(std::true_type());
    InduceS<Sym, true>(T, SA, n, counters.ComputeBounds(T, n, k, true));
    return 0;
}

// The first position i > 0 with T[i] > T[i - 1], or n when the text never
// rises; 16 positions at a time where the machine compares bytes in vectors.
int32_t FirstRise(const uint8_t* T, int32_t n)
{
    int32_t i = 1;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(T + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(T + i - 1));
        // No rise where min(at, before) == at.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(at, before), at)) != 0xFFFF)
            break;
    }
#endif
    while (i < n && T[i] <= T[i - 1])
        ++i;
    return i;
}

}  // namespace

int32_t BuildSuffixArray(const uint8_t* T, int32_t* SA, int32_t n)
{
    if (T == nullptr || SA == nullptr || n < 0)
        return -1;
    if (n == 0)
        return 0;
    // A text that never rises (a run of one byte, say) sorts its suffixes
    // from the last to the first: shorter runs of the smallest byte come
    // first, and every byte's run follows those of the smaller ones.
    if (FirstRise(T, n) == n) {
        for (int32_t i = 0; i < n; ++i)
            SA[i] = n - 1 - i;
        return 0;
    }
    return SortSuffixes<uint8_t>(T, SA, 0, n, 256);
}

}  // namespace binpatch
