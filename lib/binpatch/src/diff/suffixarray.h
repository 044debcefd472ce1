#ifndef BINPATCH_SUFFIXARRAY_H
#define BINPATCH_SUFFIXARRAY_H

#include <cstdint>

namespace binpatch {

// Sorts the n non-empty suffixes of the byte string T (bytes compared as
// unsigned values) into SA, in linear time by induced sorting. SA[j] is the
// start of the j-th smallest suffix; a suffix that is a proper prefix of
// another sorts first.
//
// Returns -1 when T or SA is null or n is negative (SA is not touched), -2 when
// working memory cannot be had, 0 on success. For n = 0 nothing is written.
int32_t BuildSuffixArray(const uint8_t* T, int32_t* SA, int32_t n);

}  // namespace binpatch

#endif  // BINPATCH_SUFFIXARRAY_H
