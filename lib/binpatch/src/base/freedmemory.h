// Giving memory that the process has freed back to the system.
#ifndef BINPATCH_FREEDMEMORY_H
#define BINPATCH_FREEDMEMORY_H

namespace binpatch {

// Returns the free pages that the allocator would otherwise keep for later
// (all of them, not only those at the top of its heap), so that what one step
// of a large application freed does not stay resident under the next step's
// peak. A few megabytes are kept: the next step would take them again at the
// cost of a page fault each. Does nothing where the allocator offers no such
// call.
void ReturnFreedMemory();

} // namespace binpatch

#endif
