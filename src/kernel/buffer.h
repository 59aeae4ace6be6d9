#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernel/bytes.h"
#include "kernel/memory.h"

namespace vyx {

// Bytes from vyx_malloc, with one owner. Nothing here throws: whatever allocates returns false when
// there is no memory, and then leaves the buffer as it was. It converts to ByteView and ByteSpan.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept { swap(other); }
    ~Buffer() { vyx_free(data_); }

    Buffer& operator=(Buffer&& other) noexcept {
        Buffer(std::move(other)).swap(*this);
        return *this;
    }

    // Makes the capacity exactly `capacity`, unless it is that or more already.
    [[nodiscard]] bool reserve(size_t capacity, const char* file = __builtin_FILE(),
                               int line = __builtin_LINE());
    // As reserve, and sets the size. New bytes are not initialised.
    [[nodiscard]] bool resize(size_t size, const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // `bytes` must not lie inside this buffer. Appending grows the capacity geometrically.
    [[nodiscard]] bool assign(ByteView bytes, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE());
    [[nodiscard]] bool append(ByteView bytes, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE());

    // The capacity behind the last byte, to receive into; commit() then counts what was written there.
    ByteSpan spare() { return {data_ + size_, capacity_ - size_}; }
    void commit(size_t count) { size_ += count; }

    // Both keep the capacity. consume() drops up to `count` bytes from the front.
    void consume(size_t count);
    void clear() { size_ = 0; }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint8_t* begin() { return data_; }
    const uint8_t* begin() const { return data_; }
    uint8_t* end() { return data_ + size_; }
    const uint8_t* end() const { return data_ + size_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

private:
    void swap(Buffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace vyx
