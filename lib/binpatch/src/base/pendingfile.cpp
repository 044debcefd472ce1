/*
 * Writes a file under a temporary name beside its final path and moves it there with one rename.
 * Open must succeed before Write accepts bytes; Write passes them straight to the descriptor, and
 * Commit closes and renames. The state lies in fd_ and tempPath_: a failed Commit and the
 * destructor both go through Discard, which cleans up whichever of the two is still set.
 */
#include "pendingfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace binpatch {

namespace {

// Distinguishes the temporary names of pending files made at the same time.
std::atomic<unsigned> nextSerial{0};

constexpr int kNameAttempts = 16;

} // namespace

PendingFile::PendingFile(const char* path) : path_(path ? path : "") {}

PendingFile::~PendingFile()
{
    Discard();
}

bool PendingFile::Open()
{
    if (fd_ >= 0 || path_.empty())
        return false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        tempPath_ = path_ + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(nextSerial++);
        // Created new, never through a link, with the mode an ordinary new
        // file gets.
        fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ >= 0)
            return true;
        // Only a name that is already taken is worth another try, with the next serial.
        if (errno != EEXIST)
            break;
    }
    tempPath_.clear();
    return false;
}

bool PendingFile::Write(const uint8_t* data, uint64_t size)
{
    if (fd_ < 0 || failed_)
        return false;
    const uint8_t* p = data;
    while (size > 0) {
        const size_t piece = size < (uint64_t(1) << 30) ? static_cast<size_t>(size) : size_t(1) << 30;
        const ssize_t written = ::write(fd_, p, piece);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            failed_ = true;
            return false;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        p += written;
        size -= static_cast<uint64_t>(written);
    }
    return true;
}

bool PendingFile::Commit()
{
    if (fd_ < 0)
        return false;
    // Closing comes before the rename, so an error that only close reports still leaves the old
    // file in place.
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (failed_ || !closed || std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        Discard();
        return false;
    }
    tempPath_.clear();
    return true;
}

void PendingFile::Discard()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

} // namespace binpatch
