#include "freedmemory.h"

// Any C library header says which library this is.
#include <cstddef>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace binpatch {

namespace {

// Less free memory than this stays with the allocator: the pages would be
// faulted in again by the next allocations, which costs more time than
// keeping them costs memory.
constexpr size_t kWorthReturning = size_t(8) << 20;

} // namespace

void ReturnFreedMemory()
{
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 33)
    if (mallinfo2().fordblks < kWorthReturning)
        return;
#endif
    malloc_trim(0);
#endif
}

} // namespace binpatch
