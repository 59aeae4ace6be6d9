#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyx {

inline const char* text_or_empty(const char* text) {
    return text ? text : "";
}

constexpr size_t kBoundedTextSize = 32768;

// Appends and returns 0, or returns -1 and changes nothing when the result and a terminator would be
// longer than kBoundedTextSize.
int vyx_strcat_bounded(std::string& destination, std::string_view source);

}  // namespace vyx
