// The exports' one exception barrier: nothing thrown inside the kit reaches the application.
#pragma once

#include <new>
#include <type_traits>

#include "kernel/log.h"
#include "vyx_client.h"

namespace vyx {

// Runs an export's body. What escapes it is logged and becomes VYXC_ERR_NO_MEMORY for a failed
// allocation and VYXC_ERR_FAILED for anything else; a body that gives a pointer gives null instead,
// and one that gives nothing just returns.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    const auto failure = [](int ec) -> Result {
        if constexpr (std::is_pointer_v<Result>) {
            return nullptr;
        } else if constexpr (!std::is_void_v<Result>) {
            return static_cast<Result>(ec);
        }
    };
    try {
        return body();
    } catch (const std::bad_alloc&) {
        VYX_ERROR("no memory for the call");
        return failure(VYXC_ERR_NO_MEMORY);
    } catch (...) {
        VYX_ERROR("the call failed on an exception");
        return failure(VYXC_ERR_FAILED);
    }
}

}  // namespace vyx
