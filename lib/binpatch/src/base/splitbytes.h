// Bytes held in pieces, read as one run: the first piece, then the second,
// and so on. No piece is owned; any may be empty.
#ifndef BINPATCH_SPLITBYTES_H
#define BINPATCH_SPLITBYTES_H

#include <cstdint>

namespace binpatch {

class SplitBytes {
public:
    // Enough for a serialised stream set: its header and its ten streams.
    static constexpr int kMaxPieces = 12;

    SplitBytes() = default;
    SplitBytes(const uint8_t* first, uint64_t firstSize, const uint8_t* second = nullptr, uint64_t secondSize = 0)
    {
        Append(first, firstSize);
        Append(second, secondSize);
    }

    // Adds a piece behind the others; false when all places are taken.
    bool Append(const uint8_t* data, uint64_t size)
    {
        if (count_ == kMaxPieces)
            return false;
        data_[count_] = data;
        sizes_[count_] = size;
        ++count_;
        size_ += size;
        return true;
    }

    int count() const { return count_; }
    const uint8_t* piece(int i) const { return data_[i]; }
    uint64_t piece_size(int i) const { return sizes_[i]; }
    // All pieces together.
    uint64_t size() const { return size_; }

private:
    const uint8_t* data_[kMaxPieces] = {};
    uint64_t sizes_[kMaxPieces] = {};
    int count_ = 0;
    uint64_t size_ = 0;
};

} // namespace binpatch

#endif
