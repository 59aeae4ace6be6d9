// What is known about each host name, and when to ask again. Any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/thread.h"
#include "platform/address.h"

namespace vyx {

class HostCache {
public:
    struct Answer {
        std::optional<vyx_sock_addr_t> address;  // IPv4 when there is one
        uint64_t age_ms;                         // since the name was first asked for
        bool lookup_due;                         // told to one caller only, who starts the look-up
    };

    Answer ask(std::string_view host);

    // Replaces the host's address of that family.
    void store(std::string_view host, const vyx_sock_addr_t& address);

private:
    struct Entry {
        uint64_t created_ms;
        uint64_t last_attempt_ms = 0;
        std::optional<vyx_sock_addr_t> ipv4;
        std::optional<vyx_sock_addr_t> ipv6;
    };

    Entry& entry_for(std::string_view host);

    vyx_mutex_t mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vyx
