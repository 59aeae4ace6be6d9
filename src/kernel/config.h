// The configuration file: a few keys that let an installation override the application's settings.
//
// The file is looked for once per process, at the first key read, and read afresh for every key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyx {

// "vyxoral.ini" in the current directory, else the system-wide file, whichever exists at the first call;
// empty when neither does, and then every key reads as unset.
const std::string& vyx_config_path();

// The key's text, when it is set and shorter than `capacity` (which counts a terminator, and is at most
// 256).
std::optional<std::string> vyx_config_get_text(const char* section, const char* key, size_t capacity);

// A numeric value is set only when its text starts with a decimal digit, and is then the number that the
// leading digits give. So a negative number, a leading blank or letters read as unset: 0.
int vyx_config_parse_number(std::string_view text);
int vyx_config_get_number(const char* section, const char* key);

int vyx_config_get_udt_mss();
int vyx_config_get_conn_worker_thread_conn_num();
int vyx_config_get_trans_port();
int vyx_config_get_udt_recv_buf();
int vyx_config_get_udt_send_buf();

// Host texts; nothing when unset, empty or too long to be one.
std::optional<std::string> vyx_config_get_kvr_addr();
std::optional<std::string> vyx_config_get_log_serv_peer();

// For tests: the file that every later read uses.
void vyx_config_set_path_for_test(std::string path);

}  // namespace vyx
