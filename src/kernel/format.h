#pragma once

#include <cstdarg>
#include <cstddef>
#include <span>

namespace vyx {

// As vsnprintf, but alike on every system: a null %s is empty, and "I64" means "ll". At a conversion that
// it does not know (%n is one), the rest of the format is copied as it stands.
// `out` must have room for the terminator. Returns the length written, which is less than its size.
size_t format_text(std::span<char> out, const char* format, va_list arguments) noexcept;

}  // namespace vyx
