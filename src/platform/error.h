#pragma once

#include <span>

namespace vyx::platform {

// The system's code for the calling thread's last failed call, socket calls included.
int last_error();

// Writes the system's text for `code`, terminated and without a line end. False when it has none.
bool error_text(int code, std::span<char> out);

}  // namespace vyx::platform
