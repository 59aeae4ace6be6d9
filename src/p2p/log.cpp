#include "p2p/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace vyx {
namespace {

constexpr int kLineSize = 512;

constinit std::atomic<p2p_log_proc_t> g_log_proc = nullptr;

}  // namespace

void p2p_set_log_proc(p2p_log_proc_t proc) {
    g_log_proc = proc;
}

void p2p_log(const char* format, ...) {
    const p2p_log_proc_t proc = g_log_proc;
    if (!proc) return;
    char line[kLineSize];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    proc(line, length < kLineSize ? length : kLineSize - 1);
}

}  // namespace vyx
