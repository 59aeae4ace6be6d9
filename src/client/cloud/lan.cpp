// The LAN search request and its answer, which may hand a connection a path to the device on the local
// network, and the probe cache that tells the connection set-up whether a device encrypts.

#include <algorithm>
#include <new>

#include "client/cloud/conn_service.h"
#include "client/cloud/packets.h"
#include "client/cloud/service.h"
#include "client/lan/search_service.h"
#include "kernel/clock.h"
#include "kernel/error.h"
#include "kernel/owned.h"
#include "net/resolver.h"
#include "wire/message.h"

namespace vyx {
namespace {

// An answer is believed this long; a device that has not answered is asked at most this often.
constexpr uint64_t kAnswerFreshMs = 10'000;
constexpr uint64_t kProbeIntervalMs = 200;
// Where devices listen for the search, unless the LAN search service says otherwise.
constexpr uint16_t kDefaultSearchPort = 29999;

struct vyx_lan_probe_entry_t {
    std::string host;
    uint64_t answered_ms = 0;
    uint64_t probed_ms = 0;
    int encrypt_type = 0;
};

struct ProbeCache {
    vyx_mutex_t lock;
    std::vector<vyx_lan_probe_entry_t> entries;
};

ProbeCache& probes() {
    return immortal<ProbeCache>();
}

bool asked_host(const std::vector<vyx_sock_addr_t>& list, const vyx_sock_addr_t& from) {
    return std::ranges::any_of(
        list, [&](const vyx_sock_addr_t& to) { return to.family == from.family && to.ip == from.ip; });
}

}  // namespace

void lan_probe_clear() {
    ProbeCache& cache = probes();
    Lock lock(cache.lock);
    // Swapped out rather than assigned {}, which would empty the vector and keep its room.
    std::vector<vyx_lan_probe_entry_t>().swap(cache.entries);
}

int _vyxc_conn_service_send_search_dev_req(const vyx_server_entry_t* entry, const vyx_sock_addr_t* address,
                                           const char* eid, bool tcp) {
    auto request = make_message<VyxVyxtpAppSearchDeviceRequest>();
    VYX_SET(request, dev_type, 0u);
    request.eid = text_field(eid);
    Buffer packet;
    if (const int result = _vyxc_pack_edk_search_dev_req(request, packet); result < 0) {
        VYX_ERROR("write edk search dev request failed, ret=%d", result);
        return result;
    }
    if (tcp) {
        if (!entry) return VYXC_ERR_INVALID_PARAM;
        vyx_sock_addr_t server = address ? *address : vyx_sock_addr_t{};
        if (!address && resolve_server(server, entry->host_text(), entry->port) != 0) {
            VYX_LOG(kKindEdk, VYXC_LOG_ERROR, "tcp parse hostname for search dev failed");
            return VYXC_ERR_PARSE_ADDR;
        }
        start_exchange(server, std::move(packet), *entry, kExchangeSearch);
        return 0;
    }
    vyx_sock_addr_t to = address ? *address : vyx_sock_addr_t{};
    const int result = _vyxc_conn_service_udp_send_to_server(entry, to, packet);
    if (result < 0) VYX_ERROR("send edk search dev request failed, ret=%d", result);
    return result;
}

void send_queued_lan_searches(vyx_conn_session_t& session) {
    if (session.lan_searches.empty()) return;
    std::vector<vyx_server_entry_t> searches;
    searches.swap(session.lan_searches);
    for (const vyx_server_entry_t& entry : searches) {
        // Numeric, as the dms answer was taken only with such addresses: nothing here waits for a name.
        vyx_sock_addr_t to;
        const uint32_t port = session.tcp ? entry.port : entry.second_port;
        if (port > 0xFFFF || vyx_resol_parse_ip(to, entry.host_text(), static_cast<uint16_t>(port)) != 0)
            continue;
        // Where the search went is where its answer must come from.
        note_asked(session.lan_asked, to);
        _vyxc_conn_service_send_search_dev_req(session.tcp ? &entry : nullptr, &to, session.eid.c_str(),
                                               session.tcp);
    }
}

int _vyxc_conn_service_search_dev_response_proc(const vyx_sock_addr_t& from, ByteView data, bool /*tcp*/) {
    const std::string host = host_text_of(from);
    const auto answer = _vyxc_unpack_edk_search_dev_resp(data);
    if (!answer) {
        VYX_ERROR("parse edk search dev response failed, ret=%d, len=%d, server=%s", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(data.size()), host.c_str());
        return VYXC_ERR_PARSE_DATA;
    }
    int result = 0;
    if (answer->eid && answer->has_trans_port) {
        for (auto& session : service().sessions) {
            if (session->state != kMtsConnect || session->eid != answer->eid) continue;
            // Only the devices that this session asked may take its login: anyone can send an eid. A
            // device may answer from a port other than the one it was asked on, as it names its own.
            if (!asked_host(session->lan_asked, from)) continue;
            result = _vyxc_conn_service_udp_conn(*session, host, static_cast<int>(answer->trans_port));
            if (result == 0) _vyxc_conn_service_close_session(*session, 0);
        }
    }
    ProbeCache& cache = probes();
    Lock lock(cache.lock);
    const auto it = std::ranges::find(cache.entries, host, &vyx_lan_probe_entry_t::host);
    if (it != cache.entries.end()) {
        it->encrypt_type = answer->has_encrypt_type ? static_cast<int>(answer->encrypt_type) : 0;
        it->answered_ms = vyx_get_tick_ms();
    }
    return result;
}

int _vyxc_conn_service_get_dev_encrypt_type(const vyx_sock_addr_t& device) {
    const std::string host = host_text_of(device);
    if (host.empty()) return -1;
    {
        ProbeCache& cache = probes();
        Lock lock(cache.lock);
        // Asked under the cache's lock: a stop closes the port before it clears the cache, so that a
        // connection's set-up, which may still run then, cannot leave an entry behind in a stopped
        // service. (The socket lock is a leaf, taken here inside the cache's.)
        if (_vyxc_conn_service_trans_port() == 0) return -1;
        auto it = std::ranges::find(cache.entries, host, &vyx_lan_probe_entry_t::host);
        if (it == cache.entries.end()) {
            try {
                cache.entries.push_back({host});
            } catch (const std::bad_alloc&) {
                return -1;
            }
            it = cache.entries.end() - 1;
        }
        const uint64_t now = vyx_get_tick_ms();
        if (it->answered_ms != 0 && now >= it->answered_ms && now - it->answered_ms < kAnswerFreshMs) {
            return it->encrypt_type;
        }
        if (now < it->probed_ms) {
            it->probed_ms = now;
            return -1;
        }
        if (it->probed_ms != 0 && now - it->probed_ms < kProbeIntervalMs) return -1;
        it->probed_ms = now;
    }
    vyx_sock_addr_t to = device;
    const uint16_t search_port = vyxc_search_device_port();
    to.port = search_port != 0 ? search_port : kDefaultSearchPort;
    _vyxc_conn_service_send_search_dev_req(nullptr, &to, nullptr, false);
    return -1;
}

}  // namespace vyx
