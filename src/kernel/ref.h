// Reference-counted blocks.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace vyx {

// A zeroed payload with one reference, or null. `destructor` runs before the block is freed.
void* vyx_ref_alloc(size_t size, void (*destructor)(void* payload) = nullptr);
// Both ignore null.
void vyx_ref_add(void* payload);
void vyx_ref_release(void* payload);

// One reference to the payload of such a block.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(const Ref& other) : payload_(other.payload_) { vyx_ref_add(payload_); }
    Ref(Ref&& other) noexcept : payload_(std::exchange(other.payload_, nullptr)) {}
    ~Ref() { vyx_ref_release(payload_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(payload_, other.payload_);
        return *this;
    }

    // `count` zeroed bytes; empty when there is no memory. The constraints are on a template parameter
    // of their own, so that a Ref of a type that is only declared, as most handles are, still compiles.
    template <class U = T>
    static Ref bytes(size_t count) requires(sizeof(U) == 1) {
        return Ref(static_cast<T*>(vyx_ref_alloc(count)));
    }

    // A new T; empty when there is no memory.
    template <class U = T>
    static Ref make() requires std::is_nothrow_default_constructible_v<U> {
        void* payload = vyx_ref_alloc(sizeof(T), [](void* object) { static_cast<T*>(object)->~T(); });
        return Ref(payload ? new (payload) T() : nullptr);
    }

    T* get() const { return payload_; }
    T* operator->() const { return payload_; }
    T& operator*() const { return *payload_; }
    explicit operator bool() const { return payload_ != nullptr; }

private:
    explicit Ref(T* payload) : payload_(payload) {}

    T* payload_ = nullptr;
};

}  // namespace vyx
