// What both device queries need beside their grouping: a look at the directory, servers drawn at random,
// the wait for answers, and the texts of the records they hand out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/worker/server_entry.h"
#include "net/serv.h"

namespace vyx {

// What a query reads of the directory, copied under its lock.
struct DirectoryView {
    bool known = false;
    uint32_t current_code = 0;
    std::vector<uint32_t> codes;  // of every region, in the directory's order
};
DirectoryView directory_view();

// `count` distinct servers of the list drawn at random, or all of them when it has no more.
std::vector<vyx_server_entry_t> choose_servers(const vyx_server_list_t& list, int count);

// Each query resolves a server's name for at most this long.
constexpr int kResolveLimitMs = 5000;

// Runs the query's private event service on the calling thread until `finished` gives true, or until
// `limit_ms` have passed (no limit when absent), in steps short enough to notice either soon. 0, or
// VYXC_ERR_SYSTEM_CALL when the service fails.
int wait_for_answers(vyx_serv_t& serv, std::optional<uint64_t> limit_ms,
                     const std::function<bool()>& finished);

// The numeric host of an address, as the log names a server; and its port, -1 for no address.
std::string server_host_text(const vyx_sock_addr_t* address);
int server_port(const vyx_sock_addr_t* address);

// A NUL-terminated copy from vyx_malloc, for the records handed to the application; null without memory.
char* copy_record_text(std::string_view text);

}  // namespace vyx
