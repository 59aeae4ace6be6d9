// For the implementations: the system's objects live in raw storage, which keeps its headers out of ours.
#pragma once

#include <cstddef>

namespace vyx::platform {

template <class Native, size_t Size>
Native* native_as(std::byte (&storage)[Size]) {
    static_assert(sizeof(Native) <= Size && alignof(Native) <= 8);
    return reinterpret_cast<Native*>(storage);
}

}  // namespace vyx::platform
