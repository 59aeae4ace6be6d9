#include "net/upnp.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernel/clock.h"
#include "kernel/log.h"
#include "kernel/owned.h"
#include "kernel/random.h"
#include "kernel/thread.h"
#include "net/upnp_gateway.h"

// Each line goes to both kits' logs, so that a process running both hears of its gateway in each.
#define VYX_UPNP_LOG(level, ...)                      \
    do {                                              \
        VYX_LOG(::vyx::kKindAdk, level, __VA_ARGS__); \
        VYX_LOG(::vyx::kKindEdk, level, __VA_ARGS__); \
    } while (false)

namespace vyx {

std::atomic<bool> upnp_enabled = true;

namespace {

using upnp::Gateway;
using upnp::GatewayStatus;
using upnp::PortMapping;

constexpr int kPassMs = 100;
// Often enough to find a mapping again soon after the gateway has restarted and lost it.
constexpr uint64_t kRefreshMs = 15 * 60 * 1000;
constexpr int kStopWaitMs = 1000;
// One second is the shortest wait that the search allows (MX 1).
constexpr int kDiscoveryWaitMs = 1000;
constexpr size_t kMaxDescriptionLength = 255;

// External ports are drawn from the range that the kit draws its trans port from too; a drawn port that
// the gateway has given to someone else is refused, and another is drawn.
constexpr uint16_t kFirstExternalPort = 30000;
constexpr int kExternalPortCount = 30000;
constexpr int kMapTries = 5;
// A minute short of a day: the mapping outlives a host that was switched off only until the next day,
// while the refresh finds it again long before it ends.
constexpr uint32_t kLeaseS = 86340;

// How much of the gateway's table is read: the list in one request, or entry by entry.
constexpr int kMaxListedMappings = 1000;
constexpr int kMaxWalkedMappings = 500;

struct Mapping {
    uint16_t local_port = 0;
    uint16_t external_port = 0;  // 0 while not mapped
};

// What the worker uses. The worker holds a share, so that a worker that a release left to finish still
// has all of it.
struct vyx_upnp_ctx_t {
    std::string description;
    std::atomic<bool> update_requested = false;

    vyx_mutex_t lock;                         // what follows
    std::string external_ip;                  // as the gateway told it; empty while unknown
    std::optional<vyx_sock_addr_t> external;  // the same, when it is a usable IPv4 address
    std::vector<Mapping> mappings;

    std::vector<uint16_t> local_ports() {
        Lock locked(lock);
        std::vector<uint16_t> ports;
        for (const Mapping& mapping : mappings) ports.push_back(mapping.local_port);
        return ports;
    }

    void set_external_port(uint16_t local_port, uint16_t external_port) {
        Lock locked(lock);
        const auto found = std::ranges::find(mappings, local_port, &Mapping::local_port);
        if (found != mappings.end()) found->external_port = external_port;
    }

    void set_external(const std::string& text, const std::optional<vyx_sock_addr_t>& address) {
        Lock locked(lock);
        external_ip = text;
        external = address;
    }
};

struct Manager {
    vyx_mutex_t lock;  // the share below
    std::shared_ptr<vyx_upnp_ctx_t> ctx;
    LoopThread worker;  // the lifecycle thread's
};

Manager& manager() {
    return immortal<Manager>();
}

std::shared_ptr<vyx_upnp_ctx_t> current() {
    Manager& m = manager();
    Lock lock(m.lock);
    return m.ctx;
}

// 0, or the failing entry's error code. The walk ends normally past the last entry, and at the answers
// by which some gateways say the same.
int walk_mappings(const Gateway& gateway, const RunFlag& flag, std::vector<PortMapping>& mappings) {
    for (int index = 0; index < kMaxWalkedMappings && flag.running(); ++index) {
        PortMapping mapping;
        const int error = gateway.mapping_at(index, mapping);
        if (error == upnp::kErrorArrayIndexInvalid || error == upnp::kErrorInvalidArgs ||
            error == upnp::kErrorActionFailed) {
            return 0;
        }
        if (error != 0) {
            VYX_UPNP_LOG(VYXC_LOG_ERROR, "upnp get generic port mapping failed, err=%s",
                         upnp::error_text(error));
            return error;
        }
        mappings.push_back(std::move(mapping));
    }
    return 0;
}

// The gateway's mappings: its list when it has one to give, else its table entry by entry.
bool read_mappings(const Gateway& gateway, const RunFlag& flag, std::vector<PortMapping>& mappings) {
    int result = 0;
    try {
        upnp::MappingList list = gateway.list_udp_mappings(kFirstExternalPort, kMaxListedMappings);
        if (list.error == 0 && !list.mappings.empty()) {
            mappings = std::move(list.mappings);
            return true;
        }
        result = walk_mappings(gateway, flag, mappings);
    } catch (const std::bad_alloc&) {
        VYX_UPNP_LOG(VYXC_LOG_ERROR, "upnp list port mappings failed, alloc memory failed");
        result = VYXC_ERR_NO_MEMORY;
    }
    if (result != 0) VYX_UPNP_LOG(VYXC_LOG_ERROR, "upnp get port mappings list failed, ret=%d", result);
    return result == 0;
}

// The external port of `local_port`: the gateway's mapping of it to this host, or a new one; 0 when
// there is none.
uint16_t map_port(const vyx_upnp_ctx_t& ctx, const Gateway& gateway, const std::string& external_ip,
                  const std::vector<PortMapping>& listed, uint16_t local_port, const RunFlag& flag) {
    const std::string& lan = gateway.lan_address();
    // A mapping of the same ports for TCP would leave this port's datagrams outside.
    const auto found = std::ranges::find_if(listed, [&](const PortMapping& mapping) {
        return mapping.internal_port == local_port && mapping.internal_client == lan &&
               mapping.protocol == "UDP" && mapping.external_port != 0;
    });
    if (found != listed.end()) {
        VYX_UPNP_LOG(VYXC_LOG_DEBUG, "upnp map exist");
        return found->external_port;
    }
    for (int attempt = 0; attempt < kMapTries; ++attempt) {
        if (!flag.running()) return 0;
        const auto external_port =
            static_cast<uint16_t>(kFirstExternalPort + vyx_rand() % kExternalPortCount);
        const int error = gateway.add_udp_mapping(external_port, local_port, ctx.description, kLeaseS);
        if (error == 0) {
            VYX_UPNP_LOG(VYXC_LOG_NOTIFY, "upnp map %s:%d to %s:%d", lan.c_str(), local_port,
                         external_ip.c_str(), external_port);
            return external_port;
        }
        VYX_UPNP_LOG(VYXC_LOG_ERROR,
                     "upnp add port mapping failed, pri_addr=%s, pri_por=%d, pub_port=%d, err=%s",
                     lan.c_str(), local_port, external_port, upnp::error_text(error));
    }
    VYX_UPNP_LOG(VYXC_LOG_ERROR, "upnp map failed, lan_addr:%s:%d", lan.c_str(), local_port);
    return 0;
}

// Finds the gateway again and brings the mappings up to date; `gateway` is left null when there is none
// to use. The gateway is asked without the lock held, so that the mapped addresses can be read meanwhile.
// An update that cannot be carried through just ends: what is known is kept, as the mappings are kept on
// a gateway that may only have missed one search, until a later update learns better.
void update(vyx_upnp_ctx_t& ctx, std::unique_ptr<Gateway>& gateway, const RunFlag& flag) {
    gateway = Gateway::find(kDiscoveryWaitMs);
    if (!gateway) {
        VYX_UPNP_LOG(VYXC_LOG_DEBUG, "upnp can not find net device");
        return;
    }
    const GatewayStatus status = gateway->status();
    if (status != GatewayStatus::kConnected && status != GatewayStatus::kNotConnected) {
        VYX_UPNP_LOG(VYXC_LOG_DEBUG, "upnp unsupport igd version, ret=%d", static_cast<int>(status));
        gateway.reset();
        return;
    }
    if (!flag.running()) return;

    std::string external_ip;
    if (const int error = gateway->external_address(external_ip); error != 0) {
        VYX_UPNP_LOG(VYXC_LOG_ERROR, "upnp get pub addr failed, err=%s", upnp::error_text(error));
        gateway.reset();
        return;
    }
    // The gateway's own word that it has no outside address is what is known from now on.
    const std::optional<vyx_sock_addr_t> external = vyx_upnp_parse_external_ip(external_ip);
    ctx.set_external(external_ip, external);
    if (!external) {
        VYX_UPNP_LOG(VYXC_LOG_ERROR, "upnp get pub addr failed, err=%s", "no usable IPv4 address");
        gateway.reset();
        return;
    }
    if (!flag.running()) return;

    std::vector<PortMapping> listed;
    if (!read_mappings(*gateway, flag, listed)) return;
    for (const uint16_t local_port : ctx.local_ports()) {
        ctx.set_external_port(local_port, map_port(ctx, *gateway, external_ip, listed, local_port, flag));
        if (!flag.running()) return;
    }
}

void vyx_upnp_worker(vyx_upnp_ctx_t& ctx, const RunFlag& flag) {
    std::unique_ptr<Gateway> gateway;  // the one that the last update used
    uint64_t refreshed_ms = vyx_get_tick_ms();
    while (flag.sleep(kPassMs)) {
        if (vyx_timer_expired(refreshed_ms, kRefreshMs) == 1 && upnp_enabled) ctx.update_requested = true;
        if (!ctx.update_requested.exchange(false)) continue;
        VYX_UPNP_LOG(VYXC_LOG_DEBUG, "vyx upnp update mapping");
        try {
            update(ctx, gateway, flag);
        } catch (const std::bad_alloc&) {
            // The next refresh tries again.
        }
    }
}

}  // namespace

int vyx_upnp_init(std::string_view description) {
    vyx_upnp_uninit();
    Manager& m = manager();
    std::shared_ptr<vyx_upnp_ctx_t> ctx;
    try {
        ctx = std::make_shared<vyx_upnp_ctx_t>();
        ctx->description = description.substr(0, kMaxDescriptionLength);
    } catch (const std::bad_alloc&) {
        return VYXC_ERR_NO_MEMORY;
    }
    if (!m.worker.start("vyx_upnp_worker", [ctx](const RunFlag& flag) { vyx_upnp_worker(*ctx, flag); })) {
        // The kit's log is not set up yet when the core starts.
        std::fputs("g_upnp_ctx.worker_thread create failed\n", stdout);
        std::fflush(stdout);
        return VYXC_ERR_START_THREAD;
    }
    Lock lock(m.lock);
    m.ctx = std::move(ctx);
    return 0;
}

void vyx_upnp_uninit() {
    Manager& m = manager();
    // On a time-out the worker is left to finish its current request, with its own share.
    m.worker.stop(kStopWaitMs);
    std::shared_ptr<vyx_upnp_ctx_t> ctx;  // let go of after the lock
    Lock lock(m.lock);
    ctx = std::move(m.ctx);
}

int vyx_upnp_add_port(uint16_t local_port) {
    const auto ctx = current();
    if (!ctx || local_port == 0) return -1;
    try {
        Lock lock(ctx->lock);
        const auto found = std::ranges::find(ctx->mappings, local_port, &Mapping::local_port);
        if (found == ctx->mappings.end()) {
            ctx->mappings.push_back({local_port, 0});
        } else {
            found->external_port = 0;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (upnp_enabled) ctx->update_requested = true;
    return 0;
}

std::optional<vyx_sock_addr_t> vyx_upnp_get_mapped_addr(uint16_t local_port) {
    const auto ctx = current();
    if (!ctx) return std::nullopt;
    Lock lock(ctx->lock);
    const auto found = std::ranges::find(ctx->mappings, local_port, &Mapping::local_port);
    if (!ctx->external || found == ctx->mappings.end() || found->external_port == 0) return std::nullopt;
    vyx_sock_addr_t address = *ctx->external;
    address.port = found->external_port;
    return address;
}

std::optional<vyx_sock_addr_t> vyx_upnp_parse_external_ip(std::string_view text) {
    const auto address = platform::parse_address(std::string(text).c_str());
    if (!address || address->family != AddressFamily::kIpv4) return std::nullopt;
    const auto ipv4 = std::span(address->ip).first(4);
    if (std::ranges::all_of(ipv4, [](uint8_t byte) { return byte == 0; })) return std::nullopt;
    return address;
}

void vyx_upnp_enable(bool enable) {
    upnp_enabled = enable;
    if (const auto ctx = current()) ctx->update_requested = enable;
}

void vyx_upnp_request_update() {
    if (!upnp_enabled) return;
    if (const auto ctx = current()) ctx->update_requested = true;
}

}  // namespace vyx
