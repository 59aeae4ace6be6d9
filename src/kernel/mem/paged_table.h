#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <type_traits>

#include "kernel/owned.h"
#include "platform/heap.h"

namespace vyx {

// The monitor's own bookkeeping: entries that never move, in pages taken straight from the system heap.
// It only grows.
template <class T, size_t PageEntries, size_t MaxPages>
class PagedTable {
public:
    static_assert(std::is_trivially_destructible_v<T>);
    static constexpr size_t kCapacity = PageEntries * MaxPages;
    static constexpr size_t kPageSize = PageEntries * sizeof(T);

    size_t size() const { return size_; }
    size_t pages() const { return (size_ + PageEntries - 1) / PageEntries; }
    bool full() const { return size_ == kCapacity; }
    T& operator[](size_t index) { return pages_[index / PageEntries].get()[index % PageEntries]; }

    // Null when the table is full, or without memory.
    T* append() {
        if (full()) return nullptr;
        auto& page = pages_[size_ / PageEntries];
        if (!page) page.reset(static_cast<T*>(platform::heap_alloc(kPageSize)));
        return page ? new (page.get() + size_++ % PageEntries) T() : nullptr;
    }

private:
    std::array<Owned<T, platform::heap_free>, MaxPages> pages_;
    size_t size_ = 0;
};

}  // namespace vyx
