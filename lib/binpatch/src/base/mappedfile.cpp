/*
 * Maps a file read-only through POSIX calls. Open obtains the descriptor and the file size, then
 * MapView makes the view; Close undoes both. A step that fails after the descriptor is open
 * returns with it still held, and the next Open or the destructor closes it. A non-null data_
 * marks a live view.
 */
#include "mappedfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>

namespace binpatch {

MappedFile::MappedFile() = default;

MappedFile::MappedFile(const char* path, uint64_t length, uint32_t hint)
    : hint_(hint)
{
    Open(path, length, hint);
}

MappedFile::~MappedFile()
{
    Close();
}

bool MappedFile::Open(const char* path, uint64_t length, uint32_t hint)
{
    if (IsValid())
        return false;
    // A descriptor left open by an earlier failed Open is closed, not leaked.
    Close();
    hint_ = hint;

    descriptor_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0)
        return false;
    struct stat status;
    if (::fstat(descriptor_, &status) != 0)
        return false;
    fileSize_ = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
    return MapView(0, length);
}

bool MappedFile::MapView(uint64_t offset, uint64_t length)
{
    if (descriptor_ < 0)
        return false;
    uint64_t wanted = length != 0 ? length : fileSize_;
    Unmap();
    if (offset > fileSize_)
        return false;
    // The check above keeps this subtraction from wrapping. With a 100-byte file and offset 40, a
    // length of 0 becomes 100 and is cut to 60.
    if (wanted > fileSize_ - offset)
        wanted = fileSize_ - offset;
    // mmap rejects a zero length, so an empty file or an offset at its end stops here.
    if (wanted == 0 || wanted > std::numeric_limits<size_t>::max()
        || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    void* view = ::mmap(nullptr, static_cast<size_t>(wanted), PROT_READ, MAP_SHARED, descriptor_,
                        static_cast<off_t>(offset));
    if (view == MAP_FAILED)
        return false;
    data_ = static_cast<const uint8_t*>(view);
    mappedLength_ = wanted;
    // The advice only tunes paging; its result is ignored and the view stays valid without it.
    int advice = MADV_NORMAL;
    if (hint_ == kAccessSequential)
        advice = MADV_SEQUENTIAL;
    else if (hint_ == kAccessRandom)
        advice = MADV_RANDOM;
    ::madvise(view, static_cast<size_t>(wanted), advice);
    return true;
}

void MappedFile::Unmap()
{
    if (data_)
        ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(mappedLength_));
    data_ = nullptr;
    // Cleared after munmap, which needs the length.
    mappedLength_ = 0;
}

void MappedFile::Close()
{
    fileSize_ = 0;
    Unmap();
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        // Keeps a second Close from closing a descriptor number that has since been reused.
        descriptor_ = -1;
    }
}

uint8_t MappedFile::At(uint64_t index) const
{
    if (!data_)
        throw std::invalid_argument("No view mapped");
    if (index >= mappedLength_)
        throw std::out_of_range("View is not large enough");
    return data_[index];
}

void MappedFile::ReleasePages() const
{
    if (data_)
        ::madvise(const_cast<uint8_t*>(data_), static_cast<size_t>(mappedLength_), MADV_DONTNEED);
}

long MappedFile::PageSize()
{
    return ::sysconf(_SC_PAGESIZE);
}

} // namespace binpatch
