// The LAN device search: a broadcast to every local network or a scan of a range of addresses, the
// answers that come back while it runs, and the service's start, stop, reset and timer, which the
// directory-server calls (device_kvr.cpp) share.
#include "client/lan/search_service.h"

#include <algorithm>
#include <string>

#include "client/lan/broadcast.h"
#include "client/lan/lan_packets.h"
#include "client/lan/search_state.h"
#include "client/worker/client_worker.h"
#include "kernel/clock.h"
#include "kernel/log.h"
#include "kernel/owned.h"
#include "net/resolver.h"
#include "vyxtp/conn/callback_scope.h"
#include "wire/message.h"

namespace vyx {

using lan_search::service;
using lan_search::text_of;
using lan_search::vyx_search_service_t;

vyx_search_service_t& lan_search::service() {
    return immortal<vyx_search_service_t>();
}

namespace {

// While the service is idle it looks at the local addresses this often.
constexpr uint64_t kIdleRefreshMs = 15'000;

// Tells the application, when it gave a callback, logging `before` and `after` around the call.
void report(int event, const vyxc_search_dev_info_t* dev, const char* before, const char* after) {
    vyx_search_service_t& svc = service();
    Lock calling(svc.calling);
    const vyxc_search_proc_t proc = svc.search_proc;
    if (!proc) return;
    VYX_DEBUG("%s", before);
    {
        CallbackScope scope;
        proc(event, dev);
    }
    VYX_DEBUG("%s", after);
}

std::string numeric_host(const vyx_sock_addr_t& address) {
    std::string text = platform::host_text(address);
    return text.substr(0, text.find('%'));
}

// ---- answers, on the client worker ----

void on_search_answer(ByteView body, const vyx_sock_addr_t& from) {
    vyx_search_service_t& svc = service();
    uint32_t filter;
    {
        Lock lock(svc.lock);
        if (svc.search_start == 0) return;
        filter = svc.type_filter;
    }
    const auto answer = unpack<VyxVyxtpAppSearchDeviceResponse>(body);
    if (!answer) return;
    const VyxVyxtpDevInfo* info = answer->dev_info;
    // Without a description the device is reported only to a search for any type, with what it did send.
    if (filter != 0 && (!info || !info->has_dev_type || info->dev_type != filter)) return;
    const std::string ip = numeric_host(from);
    const char* eid = answer->eid ? answer->eid : info ? text_of(info->uoid_eid) : "";
    vyxc_search_dev_info_t record{.eid = eid,
                                  .name = info ? text_of(info->name) : "",
                                  .dev_type = info ? info->dev_type : 0,
                                  .dev_sub_type = info ? info->dev_sub_type : 0,
                                  .channel_num = info ? info->channel_num : 0,
                                  .sub_stream_num = info ? info->sub_stream_num : 0,
                                  .props = info ? text_of(info->props) : "",
                                  .ip = ip.c_str(),
                                  .trans_port = answer->has_trans_port ? answer->trans_port : 0};
    VYX_DEBUG("search device event, find dev, eid=%s, type=%d, sub_type=%d, channels=%d, sub_streams=%d",
              record.eid, record.dev_type, record.dev_sub_type, record.channel_num, record.sub_stream_num);
    // The search may have ended meanwhile: an answer still counts when it came in while the search ran.
    report(0, &record, "search service find device event callback",
           "search service find device event callback return success");
}

}  // namespace

void vyxc_search_take_answer(ByteView data, const vyx_sock_addr_t& from) {
    const auto header = vyxtp_read_pkg_header(data);
    if (!header) return;
    if (header->version != kPkgVersion || header->service_type != PkgService::kLan ||
        header->method != PkgMethod::kResponse) {
        VYX_WARNING("ignore search service pkg, unsupport type, service=%d, method=%d, ver=%d",
                    static_cast<int>(header->service_type), static_cast<int>(header->method),
                    header->version);
        return;
    }
    if (header->body_length > data.size() - kPkgHeaderSize) {
        VYX_ERROR("parse search service pkg failed, length error");
        return;
    }
    // Whatever follows the header, as devices have always been read: the length only has to fit.
    const ByteView body = data.subspan(kPkgHeaderSize);
    switch (header->type) {
        case lan_kind::kSearch:
            return on_search_answer(body, from);
        case lan_kind::kSetKvr:
            return lan_search::on_set_answer(body, from);
        case lan_kind::kGetKvr:
            return lan_search::on_get_answer(body, from);
        default:
            VYX_WARNING("ignore search service pkg, unsupport type, type=%d", header->type);
    }
}

namespace {

void _vyxc_search_pkg_proc(vyx_broadcast_t&, ByteView data, const vyx_sock_addr_t& from, bool) {
    vyxc_search_take_answer(data, from);
}

void _vyxc_search_timer_proc() {
    vyx_search_service_t& svc = service();
    bool ended = false;
    {
        Lock lock(svc.lock);
        if (svc.device_port == 0) return;
        const uint64_t now = vyx_get_tick_ms();
        if (svc.search_start != 0 && (now < svc.search_start || now - svc.search_start >= svc.duration)) {
            svc.search_start = 0;
            svc.search_started = false;
            ended = true;
        }
    }
    if (ended) {
        VYX_DEBUG("search device event, timeout");
        report(1, nullptr, "search service timeout event callback",
               "search service timeout event callback return success");
    }
    Lock lock(svc.lock);
    if (svc.device_port == 0 || svc.search_started) return;
    const uint64_t now = vyx_get_tick_ms();
    if (now < svc.last_refresh) {
        svc.last_refresh = now;
        return;
    }
    if (now - svc.last_refresh < kIdleRefreshMs) return;
    svc.last_refresh = now;
    if (const int result = vyx_broadcast_update_socks(svc.set, false); result != 0) {
        VYX_ERROR("update local addr failed, ret=%d", result);
    }
}

void _vyxc_search_net_change_proc(int reserved) {
    if (reserved != 0) return;
    vyx_search_service_t& svc = service();
    Lock lock(svc.lock);
    if (svc.device_port != 0) vyx_broadcast_update_socks(svc.set, false);
}

// ---- searches ----

struct Range {
    vyx_sock_addr_t start;
    vyx_sock_addr_t end;
};

uint32_t ipv4_number(const vyx_sock_addr_t& address) {
    return static_cast<uint32_t>(address.ip[0]) << 24 | static_cast<uint32_t>(address.ip[1]) << 16 |
           static_cast<uint32_t>(address.ip[2]) << 8 | address.ip[3];
}

uint32_t last_group(const vyx_sock_addr_t& address) {
    return static_cast<uint32_t>(address.ip[14]) << 8 | address.ip[15];
}

bool range_valid(const Range& range) {
    const auto& [start, end] = range;
    if (start.family != end.family) return false;
    if (start.family == AddressFamily::kIpv4) {
        return ipv4_number(end) >= ipv4_number(start) &&
               ipv4_number(end) - ipv4_number(start) <= kMaxScanSpan;
    }
    if (start.family != AddressFamily::kIpv6 ||
        !std::equal(start.ip.begin(), start.ip.begin() + 14, end.ip.begin()))
        return false;
    // An end below the start is accepted, and asks nobody.
    return last_group(end) < last_group(start) || last_group(end) - last_group(start) <= kMaxScanSpan;
}

// Counted, not compared, so that a range ending at the highest address stops there.
void send_to_range(vyx_search_service_t& svc, ByteView packet, const Range& range) {
    vyx_sock_addr_t to = range.start;
    to.port = svc.device_port;
    to.scope = 0;
    if (to.family == AddressFamily::kIpv4) {
        const uint32_t first = ipv4_number(range.start);
        const uint32_t count = ipv4_number(range.end) - first + 1;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t number = first + i;
            to.ip[0] = static_cast<uint8_t>(number >> 24);
            to.ip[1] = static_cast<uint8_t>(number >> 16);
            to.ip[2] = static_cast<uint8_t>(number >> 8);
            to.ip[3] = static_cast<uint8_t>(number);
            vyx_broadcast_send_to(svc.set, packet, to);
        }
        return;
    }
    for (uint32_t group = last_group(range.start); group <= last_group(range.end); ++group) {
        to.ip[14] = static_cast<uint8_t>(group >> 8);
        to.ip[15] = static_cast<uint8_t>(group);
        vyx_broadcast_send_to(svc.set, packet, to);
    }
}

int vyxc_search_send_search_dev_req(uint32_t type, const Range* range, int timeout_ms, bool broadcast) {
    vyx_search_service_t& svc = service();
    Lock lock(svc.lock);
    if (svc.device_port == 0) {
        VYX_ERROR("search service, no server port");
        return VYXC_ERR_NOT_READY;
    }
    if (range && !range_valid(*range)) return VYXC_ERR_INVALID_PARAM;
    if (svc.search_start != 0) return VYXC_ERR_REPEAT_CALL;
    svc.search_start = vyx_get_tick_ms();
    svc.duration = std::max<uint64_t>(timeout_ms > 0 ? static_cast<uint64_t>(timeout_ms) : 0, kMinSearchMs);
    svc.type_filter = type;
    const auto end_search = [&](int result) {
        svc.search_start = 0;
        return result;
    };
    auto request = make_message<VyxVyxtpAppSearchDeviceRequest>();
    VYX_SET(request, dev_type, type);
    Buffer packet;
    if (_vyxc_pack_lan_search_req(request, packet) < 0) return end_search(VYXC_ERR_SERIALIZE);
    if (range) {
        send_to_range(svc, packet, *range);
        return 0;
    }
    if (const int result = vyx_broadcast_send_broadcast(svc.set, packet, svc.device_port); result != 0) {
        return end_search(result);
    }
    svc.search_started = broadcast;
    return 0;
}

}  // namespace

int vyxc_start_search_service(uint16_t local_port, uint16_t device_port, const char* adapter_mac,
                              vyxc_search_proc_t search_proc) {
    vyxc_stop_search_service();
    vyx_serv_t* serv = _vyxc_client_worker_serv();
    if (!serv) return VYXC_ERR_NOT_READY;
    vyx_search_service_t& svc = service();
    {
        Lock lock(svc.lock);
        svc.search_start = 0;
        svc.duration = 0;
        svc.type_filter = 0;
        svc.search_started = false;
        ++svc.starts;
        if (const int result =
                vyx_broadcast_init(svc.set, serv, local_port, adapter_mac, _vyxc_search_pkg_proc);
            result != 0) {
            vyx_broadcast_uninit(svc.set);
            return result;
        }
        svc.last_refresh = vyx_get_tick_ms();
        svc.search_proc = search_proc;
        svc.device_port = device_port;
    }
    _vyxc_client_worker_set_tick_proc(kTickSlotLanSearch, _vyxc_search_timer_proc);
    _vyxc_client_worker_set_addr_change_proc(kAddrChangeSlotLanSearch, _vyxc_search_net_change_proc);
    return 0;
}

void vyxc_stop_search_service() {
    VYX_DEBUG("vyxc_stop_search_service");
    vyx_search_service_t& svc = service();
    // First, and without the lock: clearing a slot waits for its proc, which takes the lock.
    _vyxc_client_worker_set_tick_proc(kTickSlotLanSearch, nullptr);
    _vyxc_client_worker_set_addr_change_proc(kAddrChangeSlotLanSearch, nullptr);
    {
        Lock lock(svc.lock);
        svc.device_port = 0;
        svc.search_start = 0;
        svc.search_started = false;
        svc.search_proc = nullptr;
        ++svc.starts;
        vyx_broadcast_uninit(svc.set);
    }
    // From inside a callback the wait could be for itself, or for a thread that waits for this one.
    if (!CallbackScope::active()) Lock wait(svc.calling);
}

int vyxc_reset_search_service() {
    vyx_search_service_t& svc = service();
    Lock lock(svc.lock);
    svc.search_started = false;
    VYX_DEBUG("vyxc_reset_search_service()");
    if (svc.device_port == 0) return 0;
    return vyx_broadcast_update_socks(svc.set, true);
}

uint16_t vyxc_search_device_port() {
    vyx_search_service_t& svc = service();
    Lock lock(svc.lock);
    return svc.device_port;
}

int vyxc_search_device(uint32_t type, int timeout_ms) {
    const int result = vyxc_search_send_search_dev_req(type, nullptr, timeout_ms, true);
    if (result != 0) {
        VYX_ERROR("search device failed, ret=%d, type=%d, timeout=%d", result, static_cast<int>(type),
                  timeout_ms);
    }
    VYX_DEBUG("search device, type=%d, timeout=%d", static_cast<int>(type), timeout_ms);
    return result;
}

int vyxc_search_scan_device(uint32_t type, const char* start_ip, const char* end_ip, int timeout_ms) {
    Range range;
    const int itype = static_cast<int>(type);
    if (!start_ip || !end_ip || vyx_resol_parse_ip(range.start, start_ip, 0) != 0 ||
        vyx_resol_parse_ip(range.end, end_ip, 0) != 0) {
        VYX_ERROR("scan device error, invalid param, type=%d, start=%s, end=%s, timeout=%d", itype,
                  text_of(start_ip), text_of(end_ip), timeout_ms);
        return VYXC_ERR_INVALID_PARAM;
    }
    const int result = vyxc_search_send_search_dev_req(type, &range, timeout_ms, false);
    if (result < 0) {
        VYX_ERROR("scan device error, ret=%d, type=%d, start=%s, end=%s, timeout=%d", result, itype, start_ip,
                  end_ip, timeout_ms);
    }
    VYX_DEBUG("scan device, type=%d, start=%s, end=%s, timeout=%d", itype, start_ip, end_ip, timeout_ms);
    return result;
}

}  // namespace vyx
