#include "writewholefile.h"

#include <cstdio>

namespace binpatch {

uint64_t WriteWholeFile(const char* path, const void* data, uint64_t size)
{
    bool opened = false;
    return WriteWholeFile(path, data, size, &opened);
}

uint64_t WriteWholeFile(const char* path, const void* data, uint64_t size, bool* opened)
{
    std::FILE* file = std::fopen(path, "wb");
    *opened = file != nullptr;
    if (!file)
        return 0;
    uint64_t written = 0;
    if (size > 0)
        written = std::fwrite(data, 1, static_cast<size_t>(size), file);
    if (std::fclose(file) != 0) {
        // The buffered tail or the close itself failed: the file on disk is
        // not what was asked for.
        return size == 0 ? UINT64_MAX : 0;
    }
    return written;
}

} // namespace binpatch
