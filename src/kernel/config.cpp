/*
 * Looks settings up in one configuration file, so that an edit to it takes effect at the next
 * read. vyx_config_path() settles which file that is, under a mutex; vyx_config_get_text() reads
 * one key through a stack buffer, and the number and host getters build on it. An absent number
 * comes out as 0, so callers cannot tell it from a written 0, while an absent host comes out as no
 * value.
 */
#include "kernel/config.h"

#include <algorithm>
#include <array>
#include <limits>

#include "kernel/ini.h"
#include "kernel/owned.h"
#include "kernel/thread.h"
#include "platform/file.h"

namespace vyx {
namespace {

constexpr const char* kLocalPath = "vyxoral.ini";
constexpr const char* kSystemPath = "/etc/conf.d/telvanor/vyxoral.ini";

// A number is read into this much room, terminator included; a longer text is no number of ours.
constexpr size_t kNumberCapacity = 32;
// The host field of a server entry.
constexpr size_t kHostCapacity = 256;
// "255.255.255.255" and then some.
constexpr size_t kPeerCapacity = 64;
// Sizes the stack buffer that every read goes through; a larger request is cut down to it, so a
// getter that needs more room must raise this too.
constexpr size_t kMaxTextCapacity = kHostCapacity;

// No value in `path` means not looked for yet. An empty text means looked for and not found, which
// is remembered as well.
struct PathChoice {
    vyx_mutex_t mutex;
    std::optional<std::string> path;
};

}  // namespace

const std::string& vyx_config_path() {
    auto& choice = immortal<PathChoice>();
    // Held through the whole search, so that concurrent first callers agree on one file.
    Lock lock(choice.mutex);
    if (!choice.path) {
        const char* found = "";
        for (const char* candidate : {kLocalPath, kSystemPath}) {
            if (platform::path_exists(candidate)) {
                found = candidate;
                break;
            }
        }
        choice.path = found;
    }
    return *choice.path;
}

void vyx_config_set_path_for_test(std::string path) {
    auto& choice = immortal<PathChoice>();
    Lock lock(choice.mutex);
    choice.path = std::move(path);
}

std::optional<std::string> vyx_config_get_text(const char* section, const char* key, size_t capacity) {
    const std::string& path = vyx_config_path();
    if (path.empty() || capacity == 0) return std::nullopt;
    std::array<char, kMaxTextCapacity> buffer;
    const auto room = std::span(buffer).first(std::min(capacity, buffer.size()));
    const char* value = vyx_file_read_ini_string(path.c_str(), section, key, nullptr, room);
    if (!value) return std::nullopt;
    return std::string(value);
}

int vyx_config_parse_number(std::string_view text) {
    constexpr int kMax = std::numeric_limits<int>::max();
    int number = 0;
    for (char c : text) {
        // Whatever follows the digits is ignored: "1500 bytes" gives 1500, and "-5" stops at once
        // and gives 0.
        if (c < '0' || c > '9') break;
        // The test below divides the limit rather than multiplying the number, so it cannot
        // overflow itself. After 214748364 a 7 still gives 2147483647 exactly, while an 8 finds
        // the number above (2147483647 - 8) / 10 = 214748363 and saturates.
        const int digit = c - '0';
        // Saturates: a value too large to hold means "as much as there can be".
        number = number > (kMax - digit) / 10 ? kMax : number * 10 + digit;
    }
    return number;
}

int vyx_config_get_number(const char* section, const char* key) {
    const auto text = vyx_config_get_text(section, key, kNumberCapacity);
    return text ? vyx_config_parse_number(*text) : 0;
}

int vyx_config_get_udt_mss() {
    return vyx_config_get_number("core", "udt_mss");
}

int vyx_config_get_conn_worker_thread_conn_num() {
    return vyx_config_get_number("core", "conn_worker_thread_conn_num");
}

int vyx_config_get_trans_port() {
    return vyx_config_get_number("adk", "trans_port");
}

int vyx_config_get_udt_recv_buf() {
    return vyx_config_get_number("adk", "udt_recv_buf");
}

int vyx_config_get_udt_send_buf() {
    return vyx_config_get_number("adk", "udt_send_buf");
}

namespace {

std::optional<std::string> host_key(const char* key, size_t capacity) {
    auto text = vyx_config_get_text("adk", key, capacity);
    // A key with nothing after it counts as unset, which spares callers a check for an empty host.
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> vyx_config_get_kvr_addr() {
    return host_key("kvr_addr", kHostCapacity);
}

std::optional<std::string> vyx_config_get_log_serv_peer() {
    return host_key("log_serv_peer", kPeerCapacity);
}

}  // namespace vyx
