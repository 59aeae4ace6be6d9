/*
 * Turns Windows error numbers into text in the caller's buffer: error_text picks the message
 * source by the code's range, and format_message fills the buffer from it and tells whether it got
 * a text.
 */
#include "platform/error.h"

#include <windows.h>

#include <string_view>

namespace vyx::platform {
namespace {

// These codes have their texts in modules of their own, not in the system's table.
constexpr int kFirstNetworkCode = 2100;
constexpr int kLastNetworkCode = 2999;
constexpr int kFirstInternetCode = 12000;
constexpr int kLastInternetCode = 12175;

// From the system's table when `module` is null.
bool format_message(HMODULE module, int code, std::span<char> out) {
    const DWORD source = module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    // No arguments are passed for inserts, so placeholders such as %1 stay in the text.
    const DWORD length = FormatMessageA(source | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0, out.data(),
                                        static_cast<DWORD>(out.size()), nullptr);
    // A message of 20 characters that ends in a line break is cut at index 18. A failed call has
    // length 0, so nothing is cut.
    if (std::string_view(out.data(), length).ends_with("\r\n")) out[length - 2] = '\0';
    return length > 0;
}

HMODULE load_messages(const char* name) {
    return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

}  // namespace

int last_error() {
    return static_cast<int>(GetLastError());
}

bool error_text(int code, std::span<char> out) {
    if (code >= kFirstNetworkCode && code <= kLastNetworkCode) {
        // Loaded on the first code in this range and kept; a failed load is kept too.
        static const HMODULE network = load_messages("netmsg.dll");
        return network && format_message(network, code, out);
    }
    if (code >= kFirstInternetCode && code <= kLastInternetCode) {
        static const HMODULE internet = load_messages("wininet.dll");
        return internet && format_message(internet, code, out);
    }
    return format_message(nullptr, code, out);
}

}  // namespace vyx::platform
