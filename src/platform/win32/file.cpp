#include "platform/file.h"

#include <windows.h>

#include <cwchar>
#include <string_view>

namespace vyx::platform {
namespace {

// Room for any path that the kit makes, with the working directory in front of it.
constexpr DWORD kMaxWidePath = 2048;

// Shorter ones are handed over as they are; the limit is that of CreateDirectory.
constexpr size_t kMaxPlainPath = MAX_PATH - 12;

// A path in the form of the system's wide calls. The system's "A" calls refuse a path of more than
// MAX_PATH characters, however short it would be once its repeated separators were gone. A long path
// is therefore made absolute and given the prefix that lifts that limit, where the system no longer
// turns '/' into '\': making it absolute does that. Characters are read in the code page that the "A"
// calls use, so a path means what it meant to them. Empty when the path cannot be converted.
class WidePath {
public:
    explicit WidePath(const char* path) {
        const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, plain_, kMaxWidePath);
        if (length <= 0) return;  // "" then stands for it, which every call refuses
        if (static_cast<size_t>(length - 1) < kMaxPlainPath) {
            text_ = plain_;
            return;
        }
        constexpr std::wstring_view kLong = L"\\\\?\\", kLongUnc = L"\\\\?\\UNC\\";
        const DWORD full_length =
            GetFullPathNameW(plain_, kMaxWidePath - kLongUnc.size(), long_ + kLongUnc.size(), nullptr);
        if (full_length == 0 || full_length >= kMaxWidePath - kLongUnc.size()) return;
        const std::wstring_view full(long_ + kLongUnc.size(), full_length);
        if (full.starts_with(kLong)) {
            text_ = full.data();
        } else if (full.starts_with(L"\\\\")) {  // \\server\share becomes \\?\UNC\server\share
            text_ = long_ + 2;
            kLongUnc.copy(long_ + 2, kLongUnc.size());
        } else {
            text_ = long_ + kLongUnc.size() - kLong.size();
            kLong.copy(long_ + kLongUnc.size() - kLong.size(), kLong.size());
        }
    }

    const wchar_t* get() const { return text_; }

private:
    wchar_t plain_[kMaxWidePath];
    wchar_t long_[kMaxWidePath];
    const wchar_t* text_ = L"";
};

}  // namespace

File file_open(const char* path, FileMode mode) {
    const WidePath wide(path);
    // "N" keeps the handle from child processes.
    if (mode == FileMode::kRead) return File(_wfopen(wide.get(), L"rbN"));
    if (mode == FileMode::kReplace) return File(_wfopen(wide.get(), L"wbN"));
    return File(_wfopen(wide.get(), mode == FileMode::kAppendText ? L"atN" : L"abN"));
}

bool path_exists(const char* path) {
    return GetFileAttributesW(WidePath(path).get()) != INVALID_FILE_ATTRIBUTES;
}

bool file_remove(const char* path) {
    return DeleteFileW(WidePath(path).get());
}

bool directory_create(const char* path) {
    return CreateDirectoryW(WidePath(path).get(), nullptr);
}

}  // namespace vyx::platform
