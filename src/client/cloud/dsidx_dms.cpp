// States 1 to 3: the device-index servers name the device's management servers, which then say how
// to reach it.

#include <algorithm>
#include <new>

#include "client/cloud/packets.h"
#include "client/cloud/service.h"
#include "client/worker/directory.h"
#include "kernel/error.h"
#include "kernel/random.h"
#include "net/resolver.h"
#include "pub/settings.h"
#include "vyxtp/conn/conn_statistics.h"
#include "wire/message.h"

namespace vyx {
namespace {

constexpr uint64_t kStateLimitMs = 10'000;
// While UDP is known to be blocked, it is given up on sooner.
constexpr uint64_t kBlockedUdpLimitMs = 4000;
constexpr int kDsidxPerPass = 2;
// So many UDP time-outs in trans mode 3 and UDP is taken for blocked.
constexpr int kBlockedAfterTimeouts = 3;
constexpr uint32_t kStateOneMsgIdLimit = 0xFFFFF;

std::atomic<int> g_udp_timeouts = 0;

void _vyxc_conn_service_set_udp_blocked() {
    if (++g_udp_timeouts >= kBlockedAfterTimeouts && !g_udp_blocked) {
        VYX_NOTIFY("set g_udp_blocked true");
        g_udp_blocked = true;
    }
}

void _vyxc_conn_service_clear_udp_blocked() {
    g_udp_timeouts = 0;
    if (g_udp_blocked.exchange(false)) VYX_DEBUG("clear g_udp_blocked");
}

// Marks up to k of n at random, and returns how many it marked.
int _vyxc_random_pick(std::span<bool> marks, int n, int k) {
    std::fill(marks.begin(), marks.end(), false);
    if (n < 1) return 0;
    if (n <= k) {
        std::fill_n(marks.begin(), n, true);
        return n;
    }
    if (k < 1) return k;
    for (int picked = 0; picked < k;) {
        bool& mark = marks[static_cast<size_t>(vyx_rand() % n)];
        if (!mark) {
            mark = true;
            ++picked;
        }
    }
    return k;
}

int _vyxc_conn_service_send_get_dev_dms_req(vyx_conn_session_t& session, const vyx_server_entry_t& entry,
                                            uint32_t msg_id) {
    char* eids[] = {session.eid.data()};
    auto request = make_message<Vyxpdsidx__Adk__GetDevDmsReq>();
    VYX_SET(request, msg_id, msg_id);
    request.n_uoid_eid_list = 1;
    request.uoid_eid_list = eids;
    Buffer packet;
    int result = _vyxc_pack_dsidx_get_dev_dms_req(request, packet);
    if (result < 0) {
        VYX_ERROR("write get dev dms request failed, ret=%d", result);
    } else if (session.tcp) {
        vyx_sock_addr_t server;
        if (resolve_server(server, entry.host_text(), entry.port) != 0) {
            VYX_LOG(kKindEdk, VYXC_LOG_ERROR, "tcp get dev dms request parse hostname failed, ret=%d", -1);
            result = VYXC_ERR_FAILED;
        } else {
            start_exchange(server, std::move(packet), entry, kExchangeGetDevDms);
            result = 0;
        }
    } else {
        vyx_sock_addr_t to;
        result = _vyxc_conn_service_udp_send_to_server(&entry, to, packet);
        note_asked(session.dsidx_asked, to);
    }
    if (result < 0) VYX_ERROR("send get dev dms request failed, ret=%d", result);
    return result;
}

// Up to two dsidx servers of the region, from its first list and then its second. The result is that of
// the last send, or 1 when there was no server to send to.
int ask_region(vyx_conn_session_t& session, uint32_t region, uint32_t msg_id, const char* first_text,
               const char* second_text, int& first_count, int& second_count) {
    vyx_server_list_t first, second;
    _vyxc_get_region_dsidx_lists(region, first, second);
    first_count = first.count;
    second_count = second.count;
    std::array<bool, kMaxServersPerList> marks{};
    const int from_first = _vyxc_random_pick(marks, first.count, kDsidxPerPass);
    int result = 1;
    for (int i = 0; i < first.count; ++i) {
        if (!marks[static_cast<size_t>(i)]) continue;
        const vyx_server_entry_t& entry = first.items[static_cast<size_t>(i)];
        VYX_DEBUG(first_text, entry.name.data(), entry.host.data(), session.conn_id);
        result = _vyxc_conn_service_send_get_dev_dms_req(session, entry, msg_id);
    }
    _vyxc_random_pick(marks, second.count, kDsidxPerPass - from_first);
    for (int i = 0; i < second.count; ++i) {
        if (!marks[static_cast<size_t>(i)]) continue;
        const vyx_server_entry_t& entry = second.items[static_cast<size_t>(i)];
        VYX_DEBUG(second_text, entry.name.data(), entry.host.data(), session.conn_id);
        result = _vyxc_conn_service_send_get_dev_dms_req(session, entry, msg_id);
    }
    return result;
}

// The time-outs of states 1 and 2. True when the session has been closed.
bool dsidx_timed_out(vyx_conn_session_t& session, const char* tcp_text, const char* udp_text) {
    if (g_vyx_trans_mode == kTransTcp) session.tcp = true;
    if (session.tcp) {
        if (!state_timed_out(session, kStateLimitMs)) return false;
        VYX_ERROR(tcp_text, session.conn_id);
        _vyxc_conn_service_close_session(session, VYXC_ERR_CONNECT_TIMEOUT);
        return true;
    }
    if (!state_timed_out(session, g_udp_blocked ? kBlockedUdpLimitMs : kStateLimitMs)) return false;
    VYX_DEBUG(udp_text, session.conn_id);
    if (g_vyx_trans_mode == kTransUdpThenTcp) {
        _vyxc_conn_service_set_udp_blocked();
        session.tcp = true;
        enter_state(session, session.state);
        return false;
    }
    _vyxc_conn_service_close_session(session, VYXC_ERR_CONNECT_TIMEOUT);
    return true;
}

vyx_conn_session_t* session_of_dsidx_answer(uint32_t msg_id, const std::string& server) {
    vyx_conn_session_t* session = find_session((msg_id >> 8) & 0xFFF);
    if (!session || (msg_id & 0xFF) != session->dsidx_nonce) {
        VYX_DEBUG("ignore get dev dms response, invalid session, server=%s", server.c_str());
        return nullptr;
    }
    const bool state_one = msg_id <= kStateOneMsgIdLimit;
    if (session->state != (state_one ? kQueryDsidx : kQueryAllRegions)) {
        VYX_DEBUG("ignore get dev dms response, invalid session status, server=%s", server.c_str());
        return nullptr;
    }
    return session;
}

void store_dms_list(vyx_conn_session_t& session, const Vyxpdsidx__Base__DevDmsInfo& info,
                    const std::string& server) {
    session.dms_count = static_cast<int>(std::min(info.n_dms_list, static_cast<size_t>(kMaxDms)));
    for (int i = 0; i < session.dms_count; ++i) {
        DmsRecord& record = session.dms[static_cast<size_t>(i)];
        record = {};
        const Vyxpdms__Base__EntryAddr* entry = info.dms_list[i];
        if (!entry || !entry->addr) continue;
        vyx_sdk_set_server_entry(&record.entry, entry->poid_eid, entry->addr->addr, entry->addr->tcp_port,
                                 entry->addr->udp_port);
        VYX_DEBUG("got dms server %s(%s) from server %s, conn=%d", record.entry.name.data(),
                  record.entry.host.data(), server.c_str(), session.conn_id);
    }
}

int _vyxc_conn_service_send_dms_connect_dev_req(vyx_conn_session_t& session, DmsRecord& dms,
                                                uint32_t msg_id) {
    const vyx_mts_table_t mts = vyx_mts_table();
    std::array<Vyxpmts__Base__EntryAddr, kMaxMtsServers> entries;
    std::array<Vyxpmts__Base__EntryAddr*, kMaxMtsServers> entry_pointers;
    std::array<Vyxpmts__Base__AddrInfo, kMaxMtsServers> infos;
    std::array<Vyxpmts__Base__AddrInfo*, kMaxMtsServers> info_pointers;
    std::array<Vyxp__Base__Address, kMaxMtsServers> addresses;
    for (size_t i = 0; i < static_cast<size_t>(mts.count); ++i) {
        addresses[i] = make_message<Vyxp__Base__Address>();
        addresses[i].addr_case = VYXP__BASE__ADDRESS__ADDR_HOSTNAME;
        addresses[i].hostname = text_field(mts.servers[i].host.data());
        infos[i] = make_message<Vyxpmts__Base__AddrInfo>();
        infos[i].addr = &addresses[i];
        VYX_SET(infos[i], udp_port, mts.servers[i].second_port);
        VYX_SET(infos[i], tcp_port, mts.servers[i].port);
        info_pointers[i] = &infos[i];
        entries[i] = make_message<Vyxpmts__Base__EntryAddr>();
        entries[i].n_addr = 1;
        entries[i].addr = &info_pointers[i];
        entry_pointers[i] = &entries[i];
    }
    auto request = make_message<Vyxpdms__Adk__ConnectDevReq>();
    VYX_SET(request, msg_id, msg_id);
    request.uoid_eid = session.eid.data();
    VYX_SET(request, isp_code, _vyxc_get_local_isp_code());
    VYX_SET(request, conn_protocol,
            session.tcp ? VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_TCP
                        : VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_UDP);
    if (session.flags & kFlagExcellentMts) VYX_SET(request, request_excellent_mts, true);
    request.n_rmts_list_specified = static_cast<size_t>(mts.count);
    request.rmts_list_specified = mts.count > 0 ? entry_pointers.data() : nullptr;

    Buffer packet;
    int result = _vyxc_pack_dms_connect_dev_req(request, packet);
    if (result < 0) {
        VYX_ERROR("write dms connect dev request failed, ret=%d", result);
    } else if (session.tcp) {
        result = resolve_server(dms.resolved, dms.entry.host_text(), dms.entry.port);
        if (result != 0) {
            VYX_LOG(kKindEdk, VYXC_LOG_ERROR, "tcp send dms connect dev req parse hostname failed, ret=%d",
                    result);
        } else {
            result = start_exchange(dms.resolved, std::move(packet), dms.entry, kExchangeConnectDev);
        }
    } else {
        result = _vyxc_conn_service_udp_send_to_server(&dms.entry, dms.resolved, packet);
    }
    if (result < 0) VYX_ERROR("send dms connect dev request failed, ret=%d", result);
    return result;
}

// An answer counts from a dms that was asked: over UDP from where the request went.
DmsRecord* dms_of(vyx_conn_session_t& session, const vyx_sock_addr_t& from, bool tcp) {
    for (int i = 0; i < session.dms_count; ++i) {
        DmsRecord& dms = session.dms[static_cast<size_t>(i)];
        if (tcp ? dms.resolved.ip == from.ip && dms.resolved.family == from.family
                : same_endpoint(dms.resolved, from)) {
            return &dms;
        }
    }
    return nullptr;
}

// The device's intranet addresses, each to be sent a search over the session's transport on the
// worker's next tick. One answer gives at most as many as a device has, and the answers of all the
// session's dms no more than their sum. Only numeric addresses are taken: a device names its own
// interfaces, and a name would have to be looked up while the session lock is held.
void queue_lan_searches(vyx_conn_session_t& session, const Vyxpdms__Adk__ConnectDevResp& answer) {
    constexpr size_t kMaxSearches = static_cast<size_t>(kMaxDms) * kMaxIntranetAddrs;
    const size_t count = std::min(answer.n_intranet_addr_list, kMaxIntranetAddrs);
    for (size_t i = 0; i < count; ++i) {
        if (session.lan_asked.size() + session.lan_searches.size() >= kMaxSearches) return;
        const Vyxpdms__Base__DevIntranetAddr* intranet = answer.intranet_addr_list[i];
        if (!intranet || !intranet->addr) continue;
        vyx_server_entry_t entry;
        vyx_sdk_set_server_entry(&entry, nullptr, intranet->addr, session.tcp ? intranet->port : 0,
                                 session.tcp ? 0 : intranet->port);
        vyx_sock_addr_t numeric;
        if (vyx_resol_parse_ip(numeric, entry.host_text(), 0) != 0) {
            VYX_DEBUG("ignore intranet addr %s, not a numeric address, conn=%d", entry.host.data(),
                      session.conn_id);
            continue;
        }
        try {
            session.lan_searches.push_back(entry);
        } catch (const std::bad_alloc&) {
            return;  // the relay can still reach the device
        }
    }
}

}  // namespace

void _vyxc_conn_service_query_dsidx_proc(vyx_conn_session_t& session) {
    if (dsidx_timed_out(session, "tcp connect failed, query dsidx through tcp timeout, conn=%d",
                        "udp connect failed, query dsidx through udp timeout, conn=%d")) {
        return;
    }
    if (session.tcp && session.tcp_sent) return;
    if (!send_due(session)) return;
    if (session.send_count == 0) session.dsidx_nonce = draw_nonce(0xFF);
    const uint32_t msg_id = static_cast<uint32_t>(session.index) * 256 + session.dsidx_nonce;
    int first = 0, second = 0;
    const int result = ask_region(session, session.region_code, msg_id,
                                  "send get dev dms request to dsidx 1st %s(%s), conn=%d",
                                  "send get dev dms request to dsidx 2nd %s(%s), conn=%d", first, second);
    if (result != 0) {
        VYX_WARNING(
            session.tcp
                ? "query dsidx through tcp failed, dsidx_list_1st_num=%d, dsidx_list_2nd_num=%d, ret=%d"
                : "query dsidx through udp failed, dsidx_list_1st_num=%d, dsidx_list_2nd_num=%d, ret=%d",
            first, second, result);
        return;
    }
    ++session.send_count;
    if (session.tcp) {
        session.tcp_sent = true;
        VYX_DEBUG("query dsidx through tcp");
    }
}

void _vyxc_conn_service_query_dsidx2_proc(vyx_conn_session_t& session) {
    if (dsidx_timed_out(session, "tcp connect failed, query dsidx2 through tcp timeout, conn=%d",
                        "udp connect failed, query dsidx2 through udp timeout, conn=%d")) {
        return;
    }
    if (!send_due(session)) return;
    if (session.region_count == 0) {
        session.region_count = _vyxc_get_region_code_list(session.region_codes);
        session.region_answered = {};
    }
    for (int i = 0; i < session.region_count; ++i) {
        if (session.region_answered[static_cast<size_t>(i)]) continue;
        const uint32_t code = session.region_codes[static_cast<size_t>(i)];
        const uint32_t msg_id =
            ((code * 4096 + static_cast<uint32_t>(session.index)) * 256 + session.dsidx_nonce);
        int first = 0, second = 0;
        ask_region(session, code, msg_id, "send get dev dms request to dsidx2 1st %s(%s), conn=%d",
                   "send get dev dms request to dsidx2 2nd %s(%s), conn=%d", first, second);
    }
    ++session.send_count;
}

void _vyxc_conn_service_dms_conn_proc(vyx_conn_session_t& session) {
    if (state_timed_out(session, kStateLimitMs)) {
        VYX_ERROR("connect failed, dms conn timeout, conn=%d", session.conn_id);
        _vyxc_conn_service_close_session(session, VYXC_ERR_CONNECT_TIMEOUT);
        return;
    }
    if (session.tcp && session.tcp_sent) return;
    if (!send_due(session)) return;
    if (session.dms_nonce == 0) session.dms_nonce = draw_nonce(0xFFFF);
    const uint32_t msg_id = static_cast<uint32_t>(session.index) * 65536 + session.dms_nonce;
    // Over TCP each dms is asked once; one whose name was not yet cached is asked at the next pass.
    bool all_asked = true;
    for (int i = 0; i < session.dms_count; ++i) {
        DmsRecord& dms = session.dms[static_cast<size_t>(i)];
        if (dms.answered || (session.tcp && dms.tcp_asked)) continue;
        VYX_DEBUG("send dms connect dev request to dms %s(%s), conn=%d", dms.entry.name.data(),
                  dms.entry.host.data(), session.conn_id);
        const int result = _vyxc_conn_service_send_dms_connect_dev_req(session, dms, msg_id);
        dms.tcp_asked = session.tcp && result == 0;
        all_asked = all_asked && dms.tcp_asked;
    }
    ++session.send_count;
    if (session.tcp && all_asked) session.tcp_sent = true;
}

int _vyxc_conn_service_get_dev_dms_response_proc(const vyx_sock_addr_t& from, ByteView data, bool tcp) {
    const std::string server = host_text_of(from);
    const auto answer = _vyxc_unpack_dsidx_get_dev_dms_resp(data);
    if (!answer) {
        VYX_ERROR("parse get dev dms response failed, ret=%d, len=%d, server=%s", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(data.size()), server.c_str());
        return VYXC_ERR_PARSE_DATA;
    }
    const uint32_t msg_id = answer->msg_id;
    vyx_conn_session_t* found = session_of_dsidx_answer(msg_id, server);
    if (!found) return 0;
    vyx_conn_session_t& session = *found;
    if (!tcp && !asked(session.dsidx_asked, from)) {
        VYX_DEBUG("ignore get dev dms response, invalid session, server=%s", server.c_str());
        return 0;
    }
    if (answer->has_resp_code && number_of(answer->resp_code) != 0) {
        VYX_DEBUG("ignore get dev dms response, server return error, server=%s, ret=%d", server.c_str(),
                  number_of(answer->resp_code));
        return 0;
    }
    if (answer->n_dms_list == 0 || !answer->dms_list[0]) {
        VYX_DEBUG("ignore get dev dms response, dms list is empty, server=%s", server.c_str());
        return 0;
    }
    const Vyxpdsidx__Base__DevDmsInfo& info = *answer->dms_list[0];
    if (!info.uoid_eid || session.eid != info.uoid_eid) {
        VYX_DEBUG("ignore get dev dms response, eid mismatching, server=%s", server.c_str());
        return 0;
    }
    VYX_DEBUG("recved get dev dms response, conn=%d, server=%s", session.conn_id, server.c_str());
    if (!tcp && g_vyx_trans_mode == kTransUdpThenTcp) _vyxc_conn_service_clear_udp_blocked();

    if (info.n_dms_list > 0) {
        store_dms_list(session, info, server);
        enter_state(session, kDmsConnect);
        if (const std::string dsidx = _vyxc_find_dsidx_eid_by_host(session.region_code, server);
            !dsidx.empty()) {
            vyx_conn_statistics_set(session.conn_id, session.serial, StatField::kDsidxEid, dsidx);
        }
        return 0;
    }
    if (session.state == kQueryDsidx && session.region_code == 0) {
        enter_state(session, kQueryAllRegions);
        return 0;
    }
    if (session.state == kQueryAllRegions) {
        const uint32_t region = msg_id >> 20;
        for (int i = 0; i < session.region_count; ++i) {
            if (session.region_codes[static_cast<size_t>(i)] == region)
                session.region_answered[static_cast<size_t>(i)] = true;
        }
        const auto answered = session.region_answered.begin();
        if (!std::all_of(answered, answered + session.region_count, [](bool a) { return a; })) return 0;
    }
    VYX_ERROR("connect failed, query dsidx failed, conn=%d, ret=%d", session.conn_id,
              VYXC_ERR_DEVICE_OFFLINE);
    _vyxc_conn_service_close_session(session, VYXC_ERR_DEVICE_OFFLINE);
    return 0;
}

int _vyxc_conn_service_dms_connect_dev_response_proc(const vyx_sock_addr_t& from, ByteView data, bool tcp) {
    const std::string server = host_text_of(from);
    const auto answer = _vyxc_unpack_dms_connect_dev_resp(data);
    if (!answer) {
        VYX_ERROR("parse dms connect dev response failed, ret=%d, len=%d, server=%s", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(data.size()), server.c_str());
        return VYXC_ERR_PARSE_DATA;
    }
    vyx_conn_session_t* found = find_session(answer->msg_id >> 16);
    if (!found || (answer->msg_id & 0xFFFF) != found->dms_nonce) {
        VYX_DEBUG("ignore dms connect dev response, invalid session, server=%s", server.c_str());
        return 0;
    }
    vyx_conn_session_t& session = *found;
    if (session.state != kDmsConnect) {
        VYX_DEBUG("ignore dms connect dev response, invalid session status, server=%s", server.c_str());
        return 0;
    }
    DmsRecord* dms = dms_of(session, from, tcp);
    if (!dms) {
        VYX_DEBUG("ignore dms connect dev response, invalid session, server=%s", server.c_str());
        return 0;
    }
    if (answer->has_resp_code && number_of(answer->resp_code) != 0) {
        VYX_ERROR("dms return connect dev failed, server=%s, ec=%d", server.c_str(),
                  number_of(answer->resp_code));
        return 0;
    }
    if (!answer->uoid_eid || session.eid != answer->uoid_eid) {
        VYX_DEBUG("ignore dms connect dev response, eid mismatching, server=%s", server.c_str());
        return 0;
    }
    const int protocol = answer->has_edk_conn_protocol ? number_of(answer->edk_conn_protocol) : 0;
    session.tcp = tcp || protocol == VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_TCP;

    if (!(session.flags & kFlagNoIntranetProbe)) queue_lan_searches(session, *answer);
    VYX_DEBUG("recved dms connect dev response, conn=%d, server=%s, edk_conn_protocol=%d", session.conn_id,
              server.c_str(), protocol);

    int error = 0;
    if ((session.flags & kFlagTcp) && protocol != VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_TCP &&
        protocol != VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_TCP_UDP) {
        error = VYXC_ERR_PROTOCOL_UNSUPPORTED;
    } else if (!answer->has_link_key || answer->link_key.len == 0) {
        error = VYXC_ERR_DEVICE_OFFLINE;
    } else if (answer->n_rmts_list == 0) {
        error = VYXC_ERR_SERVER;
    }
    if (error == 0) {
        if (answer->has_which_time_to_connect_excellent_mts &&
            answer->which_time_to_connect_excellent_mts != 0) {
            session.which_time_to_connect_excellent_mts =
                static_cast<int>(answer->which_time_to_connect_excellent_mts);
        }
        store_mts_groups(session, *answer, server);
        session.link_key_length = std::min(answer->link_key.len, kMaxLinkKey);
        std::copy_n(answer->link_key.data, session.link_key_length, session.link_key.begin());
        if (answer->has_encryption_type && session.conn) {
            session.conn->encrypt_type = static_cast<int>(answer->encryption_type);
        }
        enter_state(session, kMtsConnect);
        if (!dms->entry.name_text().empty()) {
            vyx_conn_statistics_set(session.conn_id, session.serial, StatField::kDmsEid,
                                    dms->entry.name_text());
        }
        return 0;
    }
    VYX_ERROR("dms connect dev response data error, conn=%d, server=%s, ec=%d, em=%s", session.conn_id,
              server.c_str(), error, vyx_error_msg(error));
    dms->answered = true;
    const auto records = session.dms.begin();
    if (!std::all_of(records, records + session.dms_count, [](const DmsRecord& r) { return r.answered; }))
        return 0;
    VYX_ERROR("connect failed, dms conn failed, conn=%d, ret=%d", session.conn_id, error);
    _vyxc_conn_service_close_session(session, error);
    return error;
}

}  // namespace vyx
