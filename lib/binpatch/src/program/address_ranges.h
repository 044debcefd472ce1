#ifndef BINPATCH_ADDRESS_RANGES_H
#define BINPATCH_ADDRESS_RANGES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace binpatch {

// Half-open ranges [begin, end) of addresses or file offsets, as the
// disassemblers look them up: the union, searched in logarithmic time, and
// the first range of a table that holds each of many points, found in one
// sweep. Both keep a disassembler linear in its image when a header lists
// many segments or sections.
class AddressRanges {
public:
    struct Range {
        uint64_t begin;
        uint64_t end; // an empty range (end <= begin) holds nothing
    };

    static constexpr size_t kNone = ~size_t(0);

    AddressRanges() = default;
    // The union of the given ranges.
    explicit AddressRanges(const std::vector<Range>& ranges);

    // True when a range of the union holds the value.
    bool Contains(uint64_t value) const;

    // For each point, the index of the first range in table order that
    // holds it, or kNone: what a walk over the table per point would give.
    static std::vector<size_t> FirstHolding(const std::vector<Range>& table,
                                            const std::vector<uint64_t>& points);

private:
    std::vector<Range> merged_; // ascending, disjoint, not adjacent
};

} // namespace binpatch

#endif
