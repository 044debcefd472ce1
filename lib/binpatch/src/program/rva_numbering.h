#ifndef BINPATCH_RVA_NUMBERING_H
#define BINPATCH_RVA_NUMBERING_H

#include <cstdint>

#include "streams.h"

namespace binpatch {

// Numbers the labels of a list of references at once. references holds the
// target RVA of each reference; afterwards it holds each reference's label
// number, and labels the distinct target RVAs in ascending order, so that a
// label's number is its position there. The same numbering as labels added
// one by one and numbered in ascending RVA order. The extra memory taken is
// bounded by a small multiple of the reference count. False, with both
// tables unusable, when memory runs out.
bool NumberReferencedRvas(CheckedBuffer<uint32_t>* references, CheckedBuffer<uint32_t>* labels);

} // namespace binpatch

#endif
