/*
 * A call that grows the buffer goes through reserve() first and changes the size only after that
 * has succeeded.
 */
#include "kernel/buffer.h"

#include <algorithm>

namespace vyx {

bool Buffer::reserve(size_t capacity, const char* file, int line) {
    if (capacity <= capacity_) return true;
    void* const grown = vyx_realloc(data_, capacity, file, line);
    if (!grown) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
}

bool Buffer::resize(size_t size, const char* file, int line) {
    if (!reserve(size, file, line)) return false;
    size_ = size;
    return true;
}

bool Buffer::assign(ByteView bytes, const char* file, int line) {
    if (!resize(bytes.size(), file, line)) return false;
    std::copy(bytes.begin(), bytes.end(), data_);
    return true;
}

bool Buffer::append(ByteView bytes, const char* file, int line) {
    // Neither sum can overflow: no block is larger than half the address space.
    const size_t size = size_ + bytes.size();
    // Doubling keeps repeated small appends cheap: with 90 of 100 bytes used, adding 20 needs 110
    // and reserves 200.
    if (size > capacity_ && !reserve(std::max(size, capacity_ * 2), file, line)) return false;
    std::copy(bytes.begin(), bytes.end(), end());
    size_ = size;
    return true;
}

void Buffer::consume(size_t count) {
    count = std::min(count, size_);
    // What stays moves to the front, so each call costs time in proportion to the bytes left, not
    // to those dropped.
    std::shift_left(begin(), end(), static_cast<ptrdiff_t>(count));
    size_ -= count;
}

}  // namespace vyx
