#include "platform/file.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace vyx::platform {
namespace {

// The path with '/' for every '\'. One that is too long becomes empty, which every call refuses.
std::array<char, PATH_MAX> native_path(std::string_view path) {
    std::array<char, PATH_MAX> native{};
    if (path.size() < native.size()) std::replace_copy(path.begin(), path.end(), native.begin(), '\\', '/');
    return native;
}

}  // namespace

File file_open(const char* path, FileMode mode) {
    // "e" is close-on-exec.
    const char* flags = mode == FileMode::kRead ? "re" : mode == FileMode::kReplace ? "we" : "ae";
    return File(std::fopen(native_path(path).data(), flags));
}

bool path_exists(const char* path) {
    return access(native_path(path).data(), F_OK) == 0;
}

bool file_remove(const char* path) {
    return unlink(native_path(path).data()) == 0;
}

bool directory_create(const char* path) {
    // The host's umask decides who may use it.
    return mkdir(native_path(path).data(), S_IRWXU | S_IRWXG | S_IRWXO) == 0;
}

}  // namespace vyx::platform
