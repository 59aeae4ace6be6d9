/*
 * Stores settings as atomics, two of them bound to variables of other modules, and a media server
 * table behind its own lock. A new table is checked and built in full before the lock is taken, so
 * a reader copies either the old table or the new one, not a mixture.
 */
#include "pub/settings.h"

#include <algorithm>

#include "kernel/owned.h"
#include "kernel/thread.h"
#include "net/udt_driver.h"
#include "net/upnp.h"
#include "vyx_client.h"

namespace vyx {

// A reference to the driver's own atomic: a store through either name is seen through both.
std::atomic<int>& g_vyx_udt_mss = udt_mss;
std::atomic<int> g_vyx_trans_mode = kTransUdp;
std::atomic<bool> g_udp_blocked = false;
std::atomic<bool>& g_vyx_upnp_enabled = upnp_enabled;

namespace {

struct MtsTable {
    vyx_mutex_t lock;
    vyx_mts_table_t table;
};

uint32_t given_port(int port) {
    return port > 0 ? static_cast<uint32_t>(port) : 0;
}

}  // namespace

int vyx_set_mts_table(std::span<const char* const> hosts, int udp_port, int tcp_port) {
    if (hosts.empty() || hosts.size() > kMaxMtsServers) return VYXC_ERR_INVALID_PARAM;
    if (std::ranges::find(hosts, nullptr) != hosts.end()) return VYXC_ERR_INVALID_PARAM;
    vyx_mts_table_t table;
    table.count = static_cast<int>(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
        vyx_server_entry_t& server = table.servers[i];
        copy_text(server.host, hosts[i]);
        server.port = given_port(tcp_port);
        server.second_port = given_port(udp_port);
    }
    auto& stored = immortal<MtsTable>();
    Lock lock(stored.lock);
    stored.table = table;
    return 0;
}

vyx_mts_table_t vyx_mts_table() {
    auto& stored = immortal<MtsTable>();
    Lock lock(stored.lock);
    return stored.table;
}

}  // namespace vyx
