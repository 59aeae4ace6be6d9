// Files and directories. On every system, both '/' and '\' separate the parts of a path.
#pragma once

#include <cstdio>
#include <memory>

namespace vyx::platform {

enum class FileMode {
    kRead,
    kAppend,
    kReplace,     // emptied first, or made
    kAppendText,  // line ends are stored the system's way
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Null on failure. The host's child processes do not inherit the file.
File file_open(const char* path, FileMode mode);

bool path_exists(const char* path);
bool file_remove(const char* path);

// False also when the directory is there already.
bool directory_create(const char* path);

}  // namespace vyx::platform
