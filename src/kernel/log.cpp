#include "kernel/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "kernel/format.h"
#include "kernel/log_file.h"
#include "kernel/text.h"
#include "kernel/thread.h"
#include "platform/clock.h"

namespace vyx {
namespace {

// A line is built on the stack, so that running out of memory can still be logged.
constexpr size_t kLineSize = 4096;

constexpr const char* kKindNames[kKindCount] = {"EDK", "ADK"};
constexpr const char* kLevelNames[] = {"all", "debug", "info", "notify", "warning", "error", "none"};

// Relaxed, so that a filtered line is no synchronisation between threads and hides no race.
constexpr auto kFilterOrder = std::memory_order_relaxed;

// One kind's settings. Writers of lines read them without a lock.
struct Settings {
    bool enabled = false;                        // the setters' own
    std::atomic<int> min_level = VYXC_LOG_NONE;  // the lowest of the three below, while enabled
    std::atomic<int> file_level = VYXC_LOG_NONE;
    std::atomic<int> stdout_level = VYXC_LOG_NONE;
    std::atomic<int> callback_level = VYXC_LOG_NONE;
    std::atomic<vyx_log_proc_t> callback = nullptr;
};

constinit Settings g_settings[kKindCount];

struct SettersLock : vyx_mutex_t {};

bool is_kind(int kind) {
    return kind >= 0 && kind < kKindCount;
}

template <class Change>
void change_settings(int kind, Change change) {
    if (!is_kind(kind)) return;
    Lock lock(immortal<SettersLock>());
    Settings& settings = g_settings[kind];
    change(settings);
    const int lowest = std::min<int>({settings.file_level, settings.stdout_level, settings.callback_level});
    settings.min_level = settings.enabled ? lowest : VYXC_LOG_NONE;
}

bool is_wanted(int kind, int level) {
    return is_kind(kind) && level >= g_settings[kind].min_level.load(kFilterOrder) && level >= VYXC_LOG_ALL &&
           level < VYXC_LOG_NONE;
}

const char* base_name(const char* path) {
    return path + (std::string_view(path).find_last_of("/\\") + 1);
}

// `line` is terminated.
void deliver(int kind, int level, const platform::LocalTime& now, std::string_view line) {
    const Settings& settings = g_settings[kind];
    if (level >= settings.stdout_level) {
        std::printf("%s", line.data());
        std::fflush(stdout);
    }
    if (level >= settings.file_level) immortal<LogFile>().append(now, line);
    if (level >= settings.callback_level) {
        if (const vyx_log_proc_t proc = settings.callback)
            proc(kind, line.data(), static_cast<int>(line.size()));
    }
}

}  // namespace

void vyx_log(int kind, int level, const char* file, int line, const char* format, ...) noexcept {
    if (!is_wanted(kind, level)) return;

    char text[kLineSize];
    const std::span room(text, kLineSize - 1);  // the newline always fits
    const platform::LocalTime now = platform::local_time();
    const int prefix = std::snprintf(
        room.data(), room.size(), "%s: %2.2d:%2.2d:%2.2d.%3.3d %s: %s(%d): ", kKindNames[kind], now.hour,
        now.minute, now.second, now.millisecond, kLevelNames[level], base_name(text_or_empty(file)), line);
    size_t length = std::min<size_t>(std::max(prefix, 0), room.size() - 1);

    va_list arguments;
    va_start(arguments, format);
    length += format_text(room.subspan(length), format, arguments);
    va_end(arguments);

    text[length++] = '\n';
    text[length] = '\0';
    deliver(kind, level, now, {text, length});
}

int vyx_log_init_adk() {
    change_settings(kKindAdk, [](Settings& settings) {
        settings.enabled = true;
        settings.file_level = VYXC_LOG_NONE;
        settings.stdout_level = VYXC_LOG_ALL;
        settings.callback_level = VYXC_LOG_NONE;
        settings.callback = nullptr;
    });
    return 0;
}

void vyx_log_disable(int kind) {
    change_settings(kind, [](Settings& settings) { settings.enabled = false; });
}

void vyx_log_set_config(int file_level, const char* directory, int stdout_level) {
    change_settings(kKindAdk, [&](Settings& settings) {
        const bool has_directory = directory && immortal<LogFile>().set_directory(directory);
        settings.file_level = has_directory ? file_level : VYXC_LOG_NONE;
        settings.stdout_level = stdout_level;
    });
}

void vyx_log_set_callback(int kind, int level, vyx_log_proc_t proc) {
    change_settings(kind, [&](Settings& settings) {
        settings.callback = proc;
        settings.callback_level = proc ? level : VYXC_LOG_NONE;
    });
}

}  // namespace vyx
