// Base64 in the standard alphabet, with padding.
#pragma once

#include <span>
#include <string_view>

#include "kernel/bytes.h"

namespace vyx {

// Writes the text and a terminator. The number of characters, or -1 when they do not fit.
int vyx_base64_encode(ByteView in, std::span<char> out);

// The number of bytes written; or -1 when they do not fit, the length is no multiple of four, or a
// character lies above 'z'. Any other character outside the alphabet counts as zero.
int vyx_base64_decode(std::string_view text, ByteSpan out);

}  // namespace vyx
