#pragma once

#include <span>

namespace vyx {

// Reads one value from an ini file, afresh each time. Names are case-sensitive, and only the first
// section of a name counts. Returns
// - the buffer, holding the value and a terminator;
// - null when they do not fit;
// - `fallback` when the file, the section or the key is missing, or a malformed line comes first.
const char* vyx_file_read_ini_string(const char* path, const char* section, const char* key,
                                     const char* fallback, std::span<char> buffer);

}  // namespace vyx
