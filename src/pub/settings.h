// The process-wide settings that the application may make at any time, before the kit is started
// too. Each is a plain store that the parts which use it read when they need it, so a change takes
// effect from then on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "wire/server_entry.h"

namespace vyx {

// The segment size given to each new reliable-UDP socket; 0 or less keeps the library's own. The
// largest that fits a 1280-byte IPv6 packet with room for the tunnels a home link may add. It is the
// socket driver's own setting.
constexpr int kDefaultUdtMss = 1200;
extern std::atomic<int>& g_vyx_udt_mss;

// How the connection service reaches the cloud's servers.
enum TransMode : int { kTransUdp = 1, kTransTcp = 2, kTransUdpThenTcp = 3 };
extern std::atomic<int> g_vyx_trans_mode;

// Set by the connection service once UDP to the cloud has timed out often enough to be given up on.
extern std::atomic<bool> g_udp_blocked;

// Whether the trans port is to be mapped on the gateway by UPnP. It is the port-mapping manager's own
// setting.
extern std::atomic<bool>& g_vyx_upnp_enabled;

// The media servers that the application names for every connection by device id.
constexpr int kMaxMtsServers = 6;

// Each server has no name, its TCP port as `port` and its UDP port as `second_port`; 0 is not given.
struct vyx_mts_table_t {
    int count = 0;
    std::array<vyx_server_entry_t, kMaxMtsServers> servers{};
};

// Replaces the table: 0, or VYXC_ERR_INVALID_PARAM, with the table unchanged, for a count outside
// 1..kMaxMtsServers or a null host. A port of 0 or less is not given; a host is cut to fit.
int vyx_set_mts_table(std::span<const char* const> hosts, int udp_port, int tcp_port);
// A copy, taken under the table's lock.
vyx_mts_table_t vyx_mts_table();

}  // namespace vyx
