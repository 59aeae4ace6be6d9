// The file "client_statistics": records of [00 08 00 00][BE32 length][packed ConnStatistics].
//
// It is stored as a Windows text file would be, on every platform: each 0x0A, in a header or a body,
// has a 0x0D added before it. Callers keep these functions from running at the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/buffer.h"

namespace vyx {

// Nothing when the path would be too long.
std::optional<std::string> statistics_file_path(std::string_view work_dir);

// Statistics are a best effort: without memory or a writable file, the record is dropped.
void statistics_file_append(const std::string& path, ByteView body) noexcept;

// Reads the file as it is stored and deletes it. Unless both succeed, it stays and nothing is returned.
std::optional<Buffer> statistics_file_take(const std::string& path);

}  // namespace vyx
