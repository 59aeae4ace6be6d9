#include "platform/file.h"

#include <windows.h>

namespace vyx::platform {

File file_open(const char* path, FileMode mode) {
    // "N" keeps the handle from child processes.
    if (mode == FileMode::kRead) return File(std::fopen(path, "rbN"));
    if (mode == FileMode::kReplace) return File(std::fopen(path, "wbN"));
    return File(std::fopen(path, mode == FileMode::kAppendText ? "atN" : "abN"));
}

bool path_exists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool file_remove(const char* path) {
    return DeleteFileA(path);
}

bool directory_create(const char* path) {
    return CreateDirectoryA(path, nullptr);
}

}  // namespace vyx::platform
