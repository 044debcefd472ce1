#ifndef BINPATCH_WRITEWHOLEFILE_H
#define BINPATCH_WRITEWHOLEFILE_H

#include <cstdint>

namespace binpatch {

// Creates or truncates the file and writes the bytes in one call. Returns the
// number of bytes written; any value other than size means failure (0 when
// the file cannot be created; a value other than size also when the data could
// not be flushed or the file could not be closed, e.g. on a full disk).
uint64_t WriteWholeFile(const char* path, const void* data, uint64_t size);
// The same, telling in *opened whether the file was opened (created or
// truncated): a caller that cleans up after a failed write removes only a
// file this call wrote into, never one it could not open.
uint64_t WriteWholeFile(const char* path, const void* data, uint64_t size, bool* opened);

} // namespace binpatch

#endif
