// A device's list of directory servers, read or replaced over the LAN: one request to the device, sent
// from the search service's socket set, and an application thread that waits for the answer, which the
// client worker files in the call's slot.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client/lan/broadcast.h"
#include "client/lan/lan_packets.h"
#include "client/lan/search_service.h"
#include "client/lan/search_state.h"
#include "kernel/clock.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "net/resolver.h"
#include "platform/thread.h"
#include "wire/message.h"

namespace vyx {

using lan_search::Exchange;
using lan_search::service;
using lan_search::text_of;
using lan_search::vyx_search_service_t;

namespace {

constexpr int kAnswerPollMs = 10;
constexpr int kRcSuccess = 0;
constexpr int kRcUserVerifyFail = 1;

// What a device's code makes of a call. An answer without a code fails it.
int result_of(const protobuf_c_boolean has_code, const RespCode& code) {
    if (!has_code) return VYXC_ERR_FAILED;
    if (number_of(code) == kRcSuccess) return 0;
    return number_of(code) == kRcUserVerifyFail ? VYXC_ERR_USER_VERIFY : VYXC_ERR_FAILED;
}

bool same_host(const vyx_sock_addr_t& a, const vyx_sock_addr_t& b) {
    return a.family == b.family && a.ip == b.ip;
}

// The exchange that waits for this device, or null.
Exchange* waiting_for(Exchange& exchange, const vyx_sock_addr_t& from) {
    return exchange.waiting && !exchange.answered && same_host(exchange.device, from) ? &exchange : nullptr;
}

// What a device's answer to a get call says, read before anyone is looked for, so that a list that
// cannot be read fails the call.
struct KvrAnswer {
    int result = VYXC_ERR_FAILED;
    std::vector<std::string> hosts;
    uint32_t port = 0;
    uint32_t trans_mode = 0;
    bool has_trans_mode = false;
};

KvrAnswer read_kvr_answer(const VyxVyxtpAppGetDeviceKvrResponse& answer) {
    KvrAnswer out;
    out.result = result_of(answer.has_code, answer.code);
    if (out.result != 0) return out;
    try {
        for (size_t i = 0; i < answer.n_kvr_list; ++i) {
            const EntryAddr* entry = answer.kvr_list[i];
            out.hosts.emplace_back(entry ? text_of(entry->host) : "");
            if (entry && entry->has_port) out.port = entry->port;
        }
    } catch (const std::bad_alloc&) {
        return {.result = VYXC_ERR_NO_MEMORY};
    }
    out.trans_mode = answer.trans_mode;
    out.has_trans_mode = answer.has_trans_mode;
    return out;
}

}  // namespace

// ---- answers, on the client worker ----

void lan_search::on_set_answer(ByteView body, const vyx_sock_addr_t& from) {
    vyx_search_service_t& svc = service();
    const auto answer = unpack<VyxVyxtpAppSetDeviceKvrResponse>(body);
    if (!answer) return;
    VYX_DEBUG("search service receive set device kvr resp");
    Lock lock(svc.lock);
    Exchange* exchange = waiting_for(svc.set_kvr, from);
    if (!exchange) return;
    exchange->result = result_of(answer->has_code, answer->code);
    exchange->answered = true;
}

void lan_search::on_get_answer(ByteView body, const vyx_sock_addr_t& from) {
    vyx_search_service_t& svc = service();
    const auto answer = unpack<VyxVyxtpAppGetDeviceKvrResponse>(body);
    if (!answer) return;
    VYX_DEBUG("search service receive get device kvr resp");
    KvrAnswer read = read_kvr_answer(*answer);
    Lock lock(svc.lock);
    Exchange* exchange = waiting_for(svc.get_kvr, from);
    if (!exchange) return;
    exchange->answered = true;
    exchange->result = read.result;
    if (read.result == 0) {
        exchange->hosts = std::move(read.hosts);
        exchange->port = read.port;
        if (read.has_trans_mode) exchange->trans_mode = read.trans_mode;
    }
}

namespace {

// ---- directory-server calls ----

// Sends the request and waits for the asked device's answer: its result, VYXC_ERR_FAILED when none came,
// VYXC_ERR_PARSE_ADDR, or VYXC_ERR_NOT_READY when the service stopped meanwhile.
int exchange(Exchange& slot, const char* device_host, ByteView packet, const char* kind) {
    vyx_search_service_t& svc = service();
    uint16_t port;
    uint32_t starts;
    {
        Lock lock(svc.lock);
        port = svc.device_port;
        starts = svc.starts;
    }
    vyx_sock_addr_t device;
    if (vyx_resol_get_addr(device, device_host, port, kKvrResolveMs) != 0) {
        VYX_ERROR("%s kvr, parse device host failed, device_host:%s, device_port:%d", kind, device_host,
                  static_cast<int>(port));
        return VYXC_ERR_PARSE_ADDR;
    }
    {
        Lock lock(svc.lock);
        if (svc.device_port == 0 || svc.starts != starts) return VYXC_ERR_NOT_READY;
        slot.waiting = true;
        slot.device = device;
        slot.answered = false;
        slot.result = VYXC_ERR_FAILED;
        slot.hosts.clear();
        slot.port = 0;
        slot.trans_mode = 0;
        vyx_broadcast_send_to(svc.set, packet, device);
    }
    const uint64_t start = vyx_get_tick_ms();
    int result = VYXC_ERR_FAILED;
    while (true) {
        {
            Lock lock(svc.lock);
            if (slot.answered) {
                result = slot.result;
                break;
            }
            if (svc.device_port == 0 || svc.starts != starts) {
                result = VYXC_ERR_NOT_READY;
                break;
            }
        }
        const uint64_t now = vyx_get_tick_ms();
        if (now < start || now - start >= kKvrAnswerWaitMs) break;
        platform::sleep_ms(kAnswerPollMs);
    }
    Lock lock(svc.lock);
    slot.waiting = false;
    return result;
}

bool running() {
    vyx_search_service_t& svc = service();
    Lock lock(svc.lock);
    if (svc.device_port != 0) return true;
    VYX_ERROR("search service, no server port");
    return false;
}

char* copy_text(const std::string& text) {
    auto* copy = static_cast<char*>(vyx_malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

int vyxc_search_set_device_kvr(const char* device_host, const char* const* hosts, int count, uint32_t port,
                               const char* user, const char* pwd, uint32_t trans_mode) {
    if (!running()) return VYXC_ERR_NOT_READY;
    auto request = make_message<VyxVyxtpAppSetDeviceKvrRequest>();
    request.user = text_field(user);
    request.pwd = text_field(pwd);
    VYX_SET(request, trans_mode, trans_mode);
    const size_t n = hosts && count > 0 ? static_cast<size_t>(count) : 0;
    std::vector<EntryAddr> entries(n, make_message<EntryAddr>());
    std::vector<EntryAddr*> list(n);
    for (size_t i = 0; i < n; ++i) {
        entries[i].host = text_field(hosts[i]);
        VYX_SET(entries[i], port, port);
        list[i] = &entries[i];
    }
    request.n_kvr_list = n;
    request.kvr_list = list.data();
    Buffer packet;
    if (_vyxc_pack_lan_set_kvr_req(request, packet) < 0) return VYXC_ERR_SERIALIZE;
    Exchange& slot = service().set_kvr;
    Lock turn(slot.turn);
    return exchange(slot, device_host, packet, "set");
}

int vyxc_search_get_device_kvr(const char* device_host, const char* user, const char* pwd,
                               vyxc_kvr_info_t& out, uint32_t& trans_mode_out) {
    if (!running()) return VYXC_ERR_NOT_READY;
    auto request = make_message<VyxVyxtpAppGetDeviceKvrRequest>();
    request.user = text_field(user);
    request.pwd = text_field(pwd);
    Buffer packet;
    if (_vyxc_pack_lan_get_kvr_req(request, packet) < 0) return VYXC_ERR_SERIALIZE;
    vyx_search_service_t& svc = service();
    Exchange& slot = svc.get_kvr;
    Lock turn(slot.turn);
    const int result = exchange(slot, device_host, packet, "get");
    if (result != 0) return result;
    // The slot is the turn holder's until it lets go.
    std::vector<std::string> hosts;
    uint32_t port = 0;
    uint32_t trans_mode = 0;
    {
        Lock lock(svc.lock);
        hosts.swap(slot.hosts);
        port = slot.port;
        trans_mode = slot.trans_mode;
    }
    // Built aside and handed over whole: a failure leaves the caller's outputs as they were.
    vyxc_kvr_info_t info = {nullptr, 0, port};
    if (!hosts.empty()) {
        auto** array = static_cast<char**>(vyx_calloc(hosts.size() * sizeof(char*)));
        if (!array) return VYXC_ERR_NO_MEMORY;
        info.hosts = const_cast<const char**>(array);
        for (const std::string& host : hosts) {
            array[info.count] = copy_text(host);
            if (!array[info.count]) {
                vyxc_search_free_kvr_info(&info);
                return VYXC_ERR_NO_MEMORY;
            }
            ++info.count;
        }
    }
    out = info;
    trans_mode_out = trans_mode;
    return 0;
}

void vyxc_search_free_kvr_info(vyxc_kvr_info_t* info) {
    if (!info) return;
    if (info->hosts) {
        for (int i = 0; i < info->count; ++i) vyx_free(const_cast<char*>(info->hosts[i]));
        vyx_free(const_cast<char**>(info->hosts));
    }
    info->hosts = nullptr;
    info->count = 0;
}

}  // namespace vyx
