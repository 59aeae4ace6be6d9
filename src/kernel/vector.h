#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "kernel/storage.h"

namespace vyx {

// A growable array that reports a lack of memory instead of throwing, and gives memory back as it
// empties. Adding or removing an element may move all the others. Its owner does the locking.
template <class T>
class vyx_vector_t {
public:
    static constexpr size_t kDefaultMinCapacity = 4;

    // Neither allocates: the minimum capacity is taken with the first element.
    vyx_vector_t() = default;
    explicit vyx_vector_t(size_t min_capacity)
        : min_capacity_(min_capacity > 0 ? min_capacity : kDefaultMinCapacity) {}
    vyx_vector_t(vyx_vector_t&& other) noexcept : min_capacity_(other.min_capacity_) { swap(other); }
    ~vyx_vector_t() { std::destroy(begin(), end()); }

    vyx_vector_t& operator=(vyx_vector_t&& other) noexcept {
        vyx_vector_t(std::move(other)).swap(*this);
        return *this;
    }

    T* begin() { return data_.get(); }
    const T* begin() const { return data_.get(); }
    T* end() { return begin() + size_; }
    const T* end() const { return begin() + size_; }
    T& operator[](size_t index) { return begin()[index]; }
    const T& operator[](size_t index) const { return begin()[index]; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    // The new last element, made from `args`. Null without memory, and the vector is then unchanged.
    template <class... Args>
    friend T* vyx_vector_push_back(vyx_vector_t& vector, Args&&... args) {
        T* const element = vector.size_ < vector.capacity_
                               ? try_construct(vector.end(), std::forward<Args>(args)...)
                               : vector.grow_and_construct(std::forward<Args>(args)...);
        if (element) ++vector.size_;
        return element;
    }

    // Appends value-initialised elements until there are at least `size`. False without memory.
    friend bool vyx_vector_extend(vyx_vector_t& vector, size_t size) {
        static_assert(std::is_nothrow_default_constructible_v<T>);
        if (size <= vector.size_) return true;
        if (size > vector.capacity_ && !vector.reallocate(std::max(size, vector.next_capacity())))
            return false;
        std::uninitialized_value_construct(vector.end(), vector.begin() + size);
        vector.size_ = size;
        return true;
    }

    // The elements behind `index` move down one place. An index past the end is ignored.
    friend void vyx_vector_remove(vyx_vector_t& vector, size_t index) {
        if (index >= vector.size_) return;
        std::move(vector.begin() + index + 1, vector.end(), vector.begin() + index);
        --vector.size_;
        std::destroy_at(vector.end());
        vyx_vector_shrink(vector);
    }

    // Shrinks a quarter-full array to half-full, so that the next few additions do not grow it again.
    friend void vyx_vector_shrink(vyx_vector_t& vector) {
        if (vector.empty() || vector.size_ > vector.capacity_ / 4) return;
        const size_t capacity = std::max(vector.size_ * 2, vector.min_capacity_);
        if (capacity < vector.capacity_) vector.reallocate(capacity);
    }

    // Frees the array too.
    friend void vyx_vector_clear(vyx_vector_t& vector) { vector = vyx_vector_t(vector.min_capacity_); }

private:
    size_t next_capacity() const { return std::max(capacity_ * 2, min_capacity_); }

    // The element is made before the others move, since `args` may refer to one of them.
    template <class... Args>
    T* grow_and_construct(Args&&... args) {
        const size_t capacity = next_capacity();
        Storage<T> data = allocate_storage<T>(capacity);
        T* const element = data ? try_construct(data.get() + size_, std::forward<Args>(args)...) : nullptr;
        if (element) move_into(std::move(data), capacity);
        return element;
    }

    bool reallocate(size_t capacity) {
        Storage<T> data = allocate_storage<T>(capacity);
        if (!data) return false;
        move_into(std::move(data), capacity);
        return true;
    }

    void move_into(Storage<T> data, size_t capacity) {
        static_assert(std::is_nothrow_move_constructible_v<T>);
        std::uninitialized_move(begin(), end(), data.get());
        std::destroy(begin(), end());
        data_ = std::move(data);
        capacity_ = capacity;
    }

    void swap(vyx_vector_t& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    Storage<T> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t min_capacity_ = kDefaultMinCapacity;
};

}  // namespace vyx
