/*
 * Holds the process-wide hook pointers, which start out null, and formats log lines for the log
 * hook. The pointer is loaded once per call, so clearing it midway cannot lead to a null call.
 */
#include "udt/hooks.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace VYX_UDT {

std::atomic<udt_clock_hook_t> udt_clock_hook = nullptr;
std::atomic<udt_log_hook_t> udt_log_hook = nullptr;
std::atomic<udt_isn_hook_t> udt_isn_hook = nullptr;
std::atomic<udt_custom_data_hook_t> udt_custom_data_hook = nullptr;

}  // namespace VYX_UDT

namespace VYX_UDT {

void udt_log(int size, const char* format, ...) {
    const udt_log_hook_t hook = udt_log_hook.load(std::memory_order_acquire);
    if (hook == nullptr || size <= 0) return;
    std::vector<char> text(static_cast<size_t>(size));
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (written < 0) return;
    // vsnprintf returns the untruncated length: with size 512 and 600 characters wanted, the hook
    // is told 511.
    hook(text.data(), written < size ? written : size - 1);
}

}  // namespace VYX_UDT
