// The reliable-UDP library keeps a record of each peer host that it has met, for the life of the
// process. A program that checks the memory monitor against a level connects to each host it will meet
// before it takes the level, so that the records of both ends count as part of that level.
#pragma once

#include <string>
#include <vector>

#include "platform/address.h"
#include "udt/api.h"

namespace vyx::test {

// One connection from each host to itself, closed at once. False if one of them could not be made.
inline bool remember_udt_peer_hosts(const std::vector<std::string>& hosts) {
    for (const std::string& host : hosts) {
        const auto address = platform::parse_address(host.c_str());
        if (!address) return false;
        const VYX_UDT::UDTSOCKET listener = UDT::socket(address->family, 1);
        vyx_sock_addr_t bound;
        const bool listening = UDT::bind(listener, *address) == 0 && UDT::listen(listener, 1) == 0 &&
                               UDT::getsockname(listener, bound) == 0;
        const VYX_UDT::UDTSOCKET client = UDT::socket(address->family, 1);
        const bool connected = listening && UDT::connect(client, bound) == 0;
        const VYX_UDT::UDTSOCKET server =
            connected ? UDT::accept(listener, nullptr) : VYX_UDT::INVALID_UDTSOCK;
        for (const VYX_UDT::UDTSOCKET u : {client, server, listener}) {
            if (u != VYX_UDT::INVALID_UDTSOCK) UDT::close(u);
        }
        if (server == VYX_UDT::INVALID_UDTSOCK) return false;
    }
    return true;
}

}  // namespace vyx::test
