// How the containers get room for objects, and make them there, without throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "kernel/memory.h"
#include "kernel/owned.h"
#include "platform/heap.h"

namespace vyx {

// Owns the room only: the objects in it are the container's to destroy.
template <class T>
using Storage = Owned<T, vyx_free>;

// Null when there is no memory.
template <class T>
Storage<T> allocate_storage(size_t count, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    static_assert(alignof(T) <= platform::kHeapAlignment);
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return Storage<T>(static_cast<T*>(vyx_malloc(count * sizeof(T), file, line)));
}

// Null when the constructor finds no memory. Without arguments the object is value-initialised.
template <class T, class... Args>
T* try_construct(T* place, Args&&... args) noexcept {
    try {
        return new (place) T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace vyx
