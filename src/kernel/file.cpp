#include "kernel/file.h"

#include <array>
#include <string_view>

#include "platform/file.h"

namespace vyx {
namespace {

constexpr size_t kReadStepSize = 4096;  // our files are small: most take one step

// A parent that cannot be made needs no report: making the directory itself then fails too.
void create_parents(std::string_view path) {
    constexpr std::string_view kSeparators = "/\\";
    path = path.substr(0, path.find_last_not_of(kSeparators) + 1);
    std::array<char, kMaxPathSize> parent{};
    for (size_t end = 0; (end = path.find_first_of(kSeparators, end + 1)) != path.npos;) {
        path.copy(parent.data(), end);
        if (!platform::path_exists(parent.data())) platform::directory_create(parent.data());
    }
}

}  // namespace

int vyx_mkdir_p(const char* path) {
    if (std::string_view(path).size() >= kMaxPathSize) return -1;
    create_parents(path);
    return platform::directory_create(path) ? 0 : -1;
}

bool vyx_file_read_all(const char* path, Buffer& out, size_t limit) {
    const platform::File file = platform::file_open(path, platform::FileMode::kRead);
    if (!file) return false;
    Buffer content;
    std::array<uint8_t, kReadStepSize> step;
    while (const size_t count = std::fread(step.data(), 1, step.size(), file.get())) {
        if (count > limit - content.size() || !content.append({step.data(), count})) return false;
    }
    if (std::ferror(file.get())) return false;
    out = std::move(content);
    return true;
}

}  // namespace vyx
