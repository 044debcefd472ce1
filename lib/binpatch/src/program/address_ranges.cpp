#include "address_ranges.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace binpatch {

AddressRanges::AddressRanges(const std::vector<Range>& ranges)
{
    std::vector<Range> sorted;
    sorted.reserve(ranges.size());
    for (const Range& range : ranges) {
        if (range.begin < range.end)
            sorted.push_back(range);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (const Range& range : sorted) {
        if (!merged_.empty() && range.begin <= merged_.back().end)
            merged_.back().end = std::max(merged_.back().end, range.end);
        else
            merged_.push_back(range);
    }
}

bool AddressRanges::Contains(uint64_t value) const
{
    // The first range that begins above the value; the one before it is
    // the only candidate.
    auto after = std::upper_bound(merged_.begin(), merged_.end(), value,
                                  [](uint64_t v, const Range& r) { return v < r.begin; });
    return after != merged_.begin() && value < std::prev(after)->end;
}

std::vector<size_t> AddressRanges::FirstHolding(const std::vector<Range>& table,
                                                const std::vector<uint64_t>& points)
{
    std::vector<size_t> by_begin;
    by_begin.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].begin < table[i].end)
            by_begin.push_back(i);
    }
    std::stable_sort(by_begin.begin(), by_begin.end(),
                     [&](size_t a, size_t b) { return table[a].begin < table[b].begin; });
    std::vector<size_t> by_point(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        by_point[i] = i;
    std::stable_sort(by_point.begin(), by_point.end(),
                     [&](size_t a, size_t b) { return points[a] < points[b]; });

    // Points in ascending order; the heap holds the ranges begun so far,
    // lowest table index on top. A range that ends at or below a point ends
    // below every later point too, so it leaves the heap for good.
    std::vector<size_t> result(points.size(), kNone);
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> open;
    size_t next = 0;
    for (size_t which : by_point) {
        const uint64_t point = points[which];
        while (next < by_begin.size() && table[by_begin[next]].begin <= point)
            open.push(by_begin[next++]);
        while (!open.empty() && table[open.top()].end <= point)
            open.pop();
        if (!open.empty())
            result[which] = open.top();
    }
    return result;
}

} // namespace binpatch
