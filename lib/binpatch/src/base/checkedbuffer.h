// A growable array that reports allocation failure instead of throwing.
#ifndef BINPATCH_CHECKEDBUFFER_H
#define BINPATCH_CHECKEDBUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace binpatch {

// Smallest capacity a buffer allocates, by element type.
template <typename T>
struct CheckedBufferTraits {
    static constexpr uint64_t kMinCapacity = 256;
};
template <>
struct CheckedBufferTraits<uint32_t> {
    static constexpr uint64_t kMinCapacity = 64;
};
template <typename T>
struct CheckedBufferTraits<T*> {
    static constexpr uint64_t kMinCapacity = 32;
};

// Capacity value that marks a buffer whose allocation has failed.
constexpr uint64_t kCheckedBufferFailed = 0xFFFFFFFFull;

// Owns an array of trivially copyable elements. A failed buffer holds no
// array, has size 0 and stays failed for the rest of its life.
template <typename T, uint64_t MinCapacity = CheckedBufferTraits<T>::kMinCapacity>
class CheckedBuffer {
public:
    static constexpr uint64_t kMinCapacity = MinCapacity;

    CheckedBuffer() = default;
    ~CheckedBuffer() { delete[] data_; }

    CheckedBuffer(const CheckedBuffer&) = delete;
    CheckedBuffer& operator=(const CheckedBuffer&) = delete;

    CheckedBuffer(CheckedBuffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_)
    {
        other.data_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    CheckedBuffer& operator=(CheckedBuffer&& other) noexcept
    {
        if (this != &other) {
            delete[] data_;
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.size_ = 0;
            other.capacity_ = 0;
        }
        return *this;
    }

    // Ensures room for n elements.
    bool Reserve(uint64_t n)
    {
        if (IsFailed())
            return false;
        if (capacity_ >= n)
            return true;
        uint64_t newCapacity = n < kMinCapacity ? kMinCapacity : n;
        // The failure mark is never a real capacity: a buffer holding an
        // array must not read as failed.
        if (newCapacity == kCheckedBufferFailed)
            ++newCapacity;
        T* newData = nullptr;
        if (newCapacity <= std::numeric_limits<size_t>::max() / sizeof(T))
            newData = new (std::nothrow) T[static_cast<size_t>(newCapacity)];
        if (!newData) {
            MarkFailed();
            return false;
        }
        if (size_ != 0)
            std::memcpy(newData, data_, static_cast<size_t>(size_) * sizeof(T));
        delete[] data_;
        data_ = newData;
        capacity_ = newCapacity;
        return true;
    }

    // Copies n elements to the end. p must not point into this buffer.
    bool Append(const T* p, uint64_t n)
    {
        if (IsFailed() || n > std::numeric_limits<uint64_t>::max() - size_)
            return false;
        if (n == 0)
            return true;
        if (capacity_ - size_ < n) {
            const uint64_t needed = size_ + n;
            uint64_t newCapacity = capacity_ == 0 ? kMinCapacity : capacity_;
            while (newCapacity < needed) {
                if (newCapacity > std::numeric_limits<uint64_t>::max() / 2)
                    newCapacity = std::numeric_limits<uint64_t>::max();
                else
                    newCapacity *= 2;
            }
            if (!Reserve(newCapacity))
                return false;
        }
        // Single elements are the common case of the table builders: a plain
        // store instead of a library call.
        if (n == 1)
            data_[size_] = *p;
        else
            std::memcpy(data_ + size_, p, static_cast<size_t>(n) * sizeof(T));
        size_ += n;
        return true;
    }

    bool Append(const T& value) { return Append(&value, 1); }

    // Grows to n elements set to fill, or shrinks by lowering the size.
    bool Resize(uint64_t n, const T& fill)
    {
        if (n <= size_) {
            if (IsFailed())
                return n == 0;
            size_ = n;
            return true;
        }
        if (!Reserve(n))
            return false;
        for (uint64_t i = size_; i < n; ++i)
            data_[i] = fill;
        size_ = n;
        return true;
    }

    // Counts n elements of the free space behind the used part, written
    // directly through data() + size(), as used.
    bool CommitReserved(uint64_t n)
    {
        if (IsFailed() || n > capacity_ - size_)
            return false;
        size_ += n;
        return true;
    }

    // Releases the array; a buffer without one (a failed one included) is
    // left as it is.
    void Release()
    {
        if (!data_)
            return;
        delete[] data_;
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    uint64_t size() const { return size_; }
    uint64_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    bool IsFailed() const { return capacity_ == kCheckedBufferFailed; }

    T& operator[](uint64_t i) { return data_[i]; }
    const T& operator[](uint64_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

private:
    void MarkFailed()
    {
        delete[] data_;
        data_ = nullptr;
        size_ = 0;
        capacity_ = kCheckedBufferFailed;
    }

    T* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
};

} // namespace binpatch

#endif
