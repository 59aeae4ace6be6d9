// The log. Any thread may write to it at any time, and writing never throws.
#pragma once

#include <cinttypes>

#include "platform/compiler.h"
#include "vyx_client.h"

namespace vyx {

// The two kinds of endpoint. This library is the app kit; the device kit's log is never enabled.
constexpr int kKindEdk = 0;
constexpr int kKindAdk = 1;
constexpr int kKindCount = 2;

// `format` is printf's. A null %s argument prints as empty.
void vyx_log(int kind, int level, const char* file, int line, const char* format, ...) noexcept
    VYX_PRINTF_FORMAT(5, 6);

// Turns the app kit's log on: every level to standard output, no file, no callback. Returns 0.
int vyx_log_init_adk();
void vyx_log_disable(int kind);

// The app kit's thresholds. A null directory, or one too long, turns the daily file off.
void vyx_log_set_config(int file_level, const char* directory, int stdout_level);

// `text` is one line, with its newline. A null proc turns the callback off. Lines are written under the
// locks of the handle table, the worker pool, its workers and the connections, so the proc is the kit's
// own log service: it takes none of those locks and never calls the application.
using vyx_log_proc_t = void (*)(int kind, const char* text, int length);
void vyx_log_set_callback(int kind, int level, vyx_log_proc_t proc);

}  // namespace vyx

#define VYX_LOG(kind, level, ...) ::vyx::vyx_log(kind, level, __FILE__, __LINE__, __VA_ARGS__)

#define VYX_DEBUG(...) VYX_LOG(::vyx::kKindAdk, VYXC_LOG_DEBUG, __VA_ARGS__)
#define VYX_INFO(...) VYX_LOG(::vyx::kKindAdk, VYXC_LOG_INFO, __VA_ARGS__)
#define VYX_NOTIFY(...) VYX_LOG(::vyx::kKindAdk, VYXC_LOG_NOTIFY, __VA_ARGS__)
#define VYX_WARNING(...) VYX_LOG(::vyx::kKindAdk, VYXC_LOG_WARNING, __VA_ARGS__)
#define VYX_ERROR(...) VYX_LOG(::vyx::kKindAdk, VYXC_LOG_ERROR, __VA_ARGS__)
