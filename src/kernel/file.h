#pragma once

#include <cstdint>

#include "kernel/buffer.h"

namespace vyx {

// The room for a path of ours, terminator included.
constexpr size_t kMaxPathSize = 1024;

// Creates a directory and its missing parents. 0, or -1, also when it is there already.
int vyx_mkdir_p(const char* path);

// False when the file cannot be opened or read to its end, when it is longer than `limit`, or there is
// no memory.
[[nodiscard]] bool vyx_file_read_all(const char* path, Buffer& out, size_t limit = SIZE_MAX);

}  // namespace vyx
