// A file that appears at its path only once it is complete: it is written
// under a temporary name in the same folder and renamed into place by Commit.
// Until then an existing file at the path stays as it was; a pending file
// that is never committed is removed.
#ifndef BINPATCH_PENDINGFILE_H
#define BINPATCH_PENDINGFILE_H

#include "byteoutput.h"

#include <cstdint>
#include <string>

namespace binpatch {

class PendingFile : public ByteOutput {
public:
    explicit PendingFile(const char* path);
    ~PendingFile() override;

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file; false when the folder does not allow it.
    bool Open();
    // Appends bytes; false once any write has failed.
    bool Write(const uint8_t* data, uint64_t size) override;
    // True once a write has failed (a full disk, say).
    bool failed() const { return failed_; }
    // Closes the temporary file and renames it to the path, replacing what
    // stood there. False when any write, the close or the rename failed; the
    // temporary file is then gone and the path untouched.
    bool Commit();

private:
    void Discard();

    std::string path_;
    std::string tempPath_;
    int fd_ = -1;
    bool failed_ = false;
};

} // namespace binpatch

#endif
