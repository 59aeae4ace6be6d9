// Who ends an object's life.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace vyx {

template <auto Destroy>
struct Deleter {
    template <class T>
    void operator()(T* object) const {
        Destroy(object);
    }
};

// The sole owner of an object that its module's own function destroys.
template <class T, auto Destroy>
using Owned = std::unique_ptr<T, Deleter<Destroy>>;

// The process's one T, made on first use and never destroyed: the host may exit while our threads run.
template <class T>
T& immortal() {
    alignas(T) static std::byte storage[sizeof(T)];
    static T* const instance = new (storage) T();
    return *instance;
}

}  // namespace vyx
