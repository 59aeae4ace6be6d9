#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vyx::platform {

int last_error() {
    return errno;
}

bool error_text(int code, std::span<char> out) {
    // The C library uses the buffer only to make up a text for a code that it does not know.
    const char* text = strerror_r(code, out.data(), out.size());
    if (text == out.data()) return false;
    std::snprintf(out.data(), out.size(), "%s", text);
    return true;
}

}  // namespace vyx::platform
