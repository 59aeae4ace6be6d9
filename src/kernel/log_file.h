#pragma once

#include <string_view>

#include "kernel/file.h"
#include "kernel/thread.h"
#include "platform/clock.h"

namespace vyx {

// A directory with one log file for each day. No file stays open between lines. Any thread may use it.
class LogFile {
public:
    // Creates the directory too. False, and nothing changes, when a file's path in it would be too long.
    bool set_directory(const char* directory);

    // A file that cannot be opened is skipped: there is nowhere left to report it.
    void append(const platform::LocalTime& day, std::string_view line);

private:
    // Also held for the write: on Windows, two appends at the same moment can overwrite each other.
    vyx_mutex_t lock_;
    char directory_[kMaxPathSize - (sizeof "/YYYY-MM-DD.txt" - 1)] = {};
};

}  // namespace vyx
