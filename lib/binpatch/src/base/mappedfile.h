#ifndef BINPATCH_MAPPEDFILE_H
#define BINPATCH_MAPPEDFILE_H

#include <cstdint>

namespace binpatch {

// A read-only memory mapping of a file. Owns the descriptor and the view; used
// by one caller on one thread.
class MappedFile {
public:
    // Access hints: how the view will be read.
    enum { kAccessNormal = 0, kAccessSequential = 1, kAccessRandom = 2 };

    MappedFile();
    // Opens and maps; test IsValid afterwards.
    MappedFile(const char* path, uint64_t length = 0, uint32_t hint = kAccessNormal);
    ~MappedFile();

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps length bytes from the start (0: the whole file). False when a view
    // already exists, or the file cannot be opened, queried or mapped (an
    // empty file cannot be mapped).
    bool Open(const char* path, uint64_t length = 0, uint32_t hint = kAccessNormal);
    void Close();

    bool IsValid() const { return data_ != nullptr; }
    const uint8_t* Data() const { return data_; }
    uint64_t Length() const { return mappedLength_; }
    uint64_t FileSize() const { return fileSize_; }

    // Checked read: throws std::invalid_argument without a view and
    // std::out_of_range past its end.
    uint8_t At(uint64_t index) const;
    uint8_t operator[](uint64_t index) const { return data_[index]; }

    static long PageSize();

    // Gives the view's pages back to the system while the view stays valid:
    // a byte read afterwards is read from the file again. For a caller that
    // will not read the view for a while.
    void ReleasePages() const;

private:
    bool MapView(uint64_t offset, uint64_t length);
    void Unmap();

    uint64_t fileSize_ = 0;
    uint32_t hint_ = kAccessNormal;
    uint64_t mappedLength_ = 0;
    int descriptor_ = -1;
    const uint8_t* data_ = nullptr;
};

} // namespace binpatch

#endif
