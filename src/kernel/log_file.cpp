#include "kernel/log_file.h"

#include <cstdio>
#include <cstring>

#include "platform/file.h"

namespace vyx {

bool LogFile::set_directory(const char* directory) {
    const size_t size = std::strlen(directory) + 1;
    if (size > sizeof directory_) return false;
    vyx_mkdir_p(directory);
    Lock lock(lock_);
    std::memcpy(directory_, directory, size);
    return true;
}

void LogFile::append(const platform::LocalTime& day, std::string_view line) {
    Lock lock(lock_);
    char path[kMaxPathSize];
    const int length = std::snprintf(path, sizeof path, "%s/%4.4d-%2.2d-%2.2d.txt", directory_, day.year,
                                     day.month, day.day);
    if (static_cast<size_t>(length) >= sizeof path) return;
    if (const auto file = platform::file_open(path, platform::FileMode::kAppendText)) {
        std::fwrite(line.data(), 1, line.size(), file.get());
    }
}

}  // namespace vyx
