#include "suffixarray.h"

#include <algorithm>
#include <new>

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
        m_freeLeft = fs;
        if (k <= 256) {
            m_sizes = m_heapSizes = new (std::nothrow) int32_t[k];
            if (m_sizes == nullptr)
                return false;
            if (fs >= k) {
                m_bounds = freeEnd - k;
                m_freeLeft = fs - k;
            } else {
                m_bounds = m_heapBounds = new (std::nothrow) int32_t[k];
                if (m_bounds == nullptr)
                    return false;
            }
        } else if (fs >= k) {
            m_sizes = freeEnd - k;
            m_sizesInFreeSpace = true;
            m_freeLeft = fs - k;
            if (fs - k >= k) {
                m_bounds = freeEnd - 2 * k;
                m_freeLeft = fs - 2 * k;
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

    // k entries of the free space that the counters leave alone, or null.
    int32_t* Spare(int32_t* SA, int32_t n, int32_t k) const
    {
        return m_freeLeft >= k ? SA + n + m_freeLeft - k : nullptr;
    }

    template <class Sym>
    void CountSymbols(const Sym* T, int32_t n, int32_t k)
    {
        std::fill(m_sizes, m_sizes + k, 0);
        for (int32_t i = 0; i < n; ++i)
            ++m_sizes[T[i]];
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
    int32_t m_freeLeft = 0;
    bool m_shared = false;
    bool m_sizesInFreeSpace = false;
};

// Calls visit(p) for every leftmost-S position p of T, from the last to the
// first. A position is S-type when its suffix is smaller than the next one;
// the last position is L-type (the empty suffix behind it is the smallest).
// The positions are gathered in a small buffer without branching on the
// text, then visited.
template <class Sym, class Visit>
void ForEachLmsBackwards(const Sym* T, int32_t n, Visit visit)
{
    constexpr int32_t kBatch = 256;
    int32_t found[kBatch];
    int32_t count = 0;
    int32_t nextIsS = 0;
    int32_t next = T[n - 1];
    for (int32_t i = n - 2; i >= 0; --i) {
        const int32_t c = T[i];
        const int32_t isS = int32_t(c < next) | (int32_t(c == next) & nextIsS);
        found[count] = i + 1;
        count += nextIsS & (isS ^ 1);
        nextIsS = isS;
        next = c;
        if (count == kBatch) {
            for (int32_t f = 0; f < kBatch; ++f)
                visit(found[f]);
            count = 0;
        }
    }
    for (int32_t f = 0; f < count; ++f)
        visit(found[f]);
}

template <class Sym>
bool IsLms(const Sym* T, int32_t n, int32_t p)
{
    if (p <= 0 || T[p - 1] <= T[p])
        return false;
    int32_t j = p + 1;
    while (j < n && T[j] == T[p])
        ++j;
    return j < n && T[j] > T[p];
}

constexpr int32_t kPrefetchDistance = 16;

// Starts the load of the text symbol before the suffix in SA entry p (a
// negative entry is not read and a free one has no symbol before it).
template <class Sym>
inline void PrefetchBefore(const Sym* T, int32_t p)
{
    __builtin_prefetch(T + (p > 0 ? p - 1 : 0));
}

// With a large alphabet the bucket bound of that symbol is far away too; it
// is loaded once the symbol itself has arrived (loaded twice as far ahead).
template <class Sym>
inline void PrefetchBucketBefore(const Sym* T, const int32_t* B, int32_t p)
{
    if (sizeof(Sym) > 1 && p > 0)
        __builtin_prefetch(B + T[p - 1]);
}


// Induces the L-type suffixes from left to right and then the S-type ones from
// right to left, starting from the leftmost-S positions placed at the ends of
// their buckets. Without a type array, the sign of an entry carries what the
// next scan needs: during the L scan a negative entry is one whose
// predecessor is S-type (it is left for the S scan); during the S scan a
// negative entry is one whose predecessor is L-type or which has none. Every
// entry is non-negative afterwards. sStarts (k entries, or null) receives
// where the S-type part of every bucket begins.
template <class Sym>
void InduceSort(const Sym* T, int32_t* SA, int32_t n, int32_t k, BucketCounters& counters,
                int32_t* sStarts = nullptr)
{
    int32_t* B = counters.ComputeBounds(T, n, k, false);
    int32_t j = n - 1;
    int32_t bucket = T[j];
    int32_t* out = SA + B[bucket];
    // The write position of the current bucket is kept in out; B holds the
    // others'.
    auto switchBucket = [&](int32_t c) {
        if (c != bucket) {
            B[bucket] = static_cast<int32_t>(out - SA);
            bucket = c;
            out = SA + B[bucket];
        }
    };
    *out++ = (j > 0 && T[j - 1] < bucket) ? ~j : j;
    for (int32_t i = 0; i < n; ++i) {
        if (i + 2 * kPrefetchDistance < n)
            PrefetchBefore(T, SA[i + 2 * kPrefetchDistance]);
        if (i + kPrefetchDistance < n)
            PrefetchBucketBefore(T, B, SA[i + kPrefetchDistance]);
        const int32_t p = SA[i];
        SA[i] = ~p;
        if (p > 0) {
            j = p - 1;
            switchBucket(T[j]);
            *out++ = (j > 0 && T[j - 1] < bucket) ? ~j : j;
            // Before a run of equal symbols the entry read next is the one
            // just written, and so on along the run.
            while (out == SA + i + 2 && j > 0 && T[j - 1] == bucket) {
                SA[++i] = ~j;
                --j;
                *out++ = (j > 0 && T[j - 1] < bucket) ? ~j : j;
            }
        }
    }
    if (sStarts != nullptr) {
        B[bucket] = static_cast<int32_t>(out - SA);
        std::copy(B, B + k, sStarts);
    }

    B = counters.ComputeBounds(T, n, k, true);
    bucket = 0;
    out = SA + B[bucket];
    for (int32_t i = n - 1; i >= 0; --i) {
        if (i >= 2 * kPrefetchDistance)
            PrefetchBefore(T, SA[i - 2 * kPrefetchDistance]);
        if (i >= kPrefetchDistance)
            PrefetchBucketBefore(T, B, SA[i - kPrefetchDistance]);
        const int32_t p = SA[i];
        if (p > 0) {
            j = p - 1;
            switchBucket(T[j]);
            *--out = (j == 0 || T[j - 1] > bucket) ? ~j : j;
            while (out == SA + i - 1 && j > 0 && T[j - 1] == bucket) {
                --i;
                --j;
                *--out = (j == 0 || T[j - 1] > bucket) ? ~j : j;
            }
        } else {
            SA[i] = ~p;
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

    // Stage 1: sort the LMS substrings.
    counters.CountSymbols(T, n, k);
    int32_t* B = counters.ComputeBounds(T, n, k, true);
    std::fill(SA, SA + n, 0);
    int32_t m = 0;
    ForEachLmsBackwards(T, n, [&](int32_t p) {
        SA[--B[T[p]]] = p;
        ++m;
    });

    if (m >= 2) {
        // The S-type part of each symbol's bucket holds all S-type suffixes
        // that start with it; the leftmost ones among them follow an L-type
        // position, i.e. a greater symbol. Without room for where those
        // parts begin, every entry is tested on the text.
        int32_t smallStarts[256];
        int32_t* sStarts = k <= 256 ? smallStarts : counters.Spare(SA, n, k);
        InduceSort(T, SA, n, k, counters, sStarts);
        int32_t sorted = 0;
        if (sStarts != nullptr) {
            const int32_t* ends = counters.ComputeBounds(T, n, k, true);
            for (int32_t c = 0; c < k; ++c) {
                for (int32_t i = sStarts[c]; i < ends[c]; ++i) {
                    const int32_t p = SA[i];
                    if (p > 0 && T[p - 1] > c)
                        SA[sorted++] = p;
                }
            }
        } else {
            for (int32_t i = 0; i < n; ++i) {
                const int32_t p = SA[i];
                if (IsLms(T, n, p))
                    SA[sorted++] = p;
            }
        }

        // Name the sorted LMS substrings. The length of the substring at p
        // (up to and including the next LMS position) and then its name are
        // kept at SA[m + p / 2]: LMS positions are at least two apart and m
        // is at most n / 2, so these slots are distinct and inside SA.
        std::fill(SA + m, SA + n, 0);
        int32_t nextLms = n;
        ForEachLmsBackwards(T, n, [&](int32_t p) {
            SA[m + (p >> 1)] = nextLms - p + 1;
            nextLms = p;
        });
        int32_t names = 0;
        int32_t previous = -1;
        int32_t previousLength = 0;
        for (int32_t i = 0; i < m; ++i) {
            if (i + kPrefetchDistance < m) {
                const int32_t ahead = SA[i + kPrefetchDistance];
                __builtin_prefetch(SA + m + (ahead >> 1));
                __builtin_prefetch(T + ahead);
            }
            const int32_t p = SA[i];
            const int32_t length = SA[m + (p >> 1)];
            // The last LMS substring runs into the end of the string and so
            // equals no other one: its length reaches past n.
            bool same = previous >= 0 && length == previousLength && length <= n - p && length <= n - previous;
            for (int32_t d = 0; same && d < length; ++d)
                same = T[p + d] == T[previous + d];
            if (!same) {
                ++names;
                previous = p;
                previousLength = length;
            }
            SA[m + (p >> 1)] = names;
        }

        if (names < m) {
            // The names in text order form the reduced string, stored at the
            // end of the free space; SA[m .. its start) is the recursion's
            // free space.
            int32_t* reduced = SA + n + fs - m;
            for (int32_t i = n - 1, r = m - 1; i >= m; --i) {
                if (SA[i] != 0)
                    reduced[r--] = SA[i] - 1;
            }
            if (SortSuffixes<int32_t>(reduced, SA, fs + n - 2 * m, m, names) != 0)
                return -2;
            int32_t r = m - 1;
            ForEachLmsBackwards(T, n, [&](int32_t p) { reduced[r--] = p; });
            for (int32_t i = 0; i < m; ++i)
                SA[i] = reduced[SA[i]];
        }
        // With unique names the LMS substring order is the LMS suffix order.

        // Stage 2: place the sorted LMS suffixes at their bucket ends, in
        // order, and induce all the others from them.
        counters.RecountIfOverwritten(T, n, k);
        B = counters.ComputeBounds(T, n, k, true);
        std::fill(SA + m, SA + n, 0);
        for (int32_t i = m - 1; i >= 0; --i) {
            const int32_t p = SA[i];
            SA[i] = 0;
            SA[--B[T[p]]] = p;
        }
    }
    // With fewer than two LMS positions, SA already holds the one there is
    // at its bucket's end and nothing else.
    InduceSort(T, SA, n, k, counters);
    return 0;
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
    int32_t rise = 1;
    while (rise < n && T[rise] <= T[rise - 1])
        ++rise;
    if (rise == n) {
        for (int32_t i = 0; i < n; ++i)
            SA[i] = n - 1 - i;
        return 0;
    }
    return SortSuffixes<uint8_t>(T, SA, 0, n, 256);
}

}  // namespace binpatch
