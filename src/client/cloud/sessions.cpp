// The connection sessions: their table, their start and end, the tick that drives them, the timing
// rules that every state shares, and the TCP exchanges that they start.

#include <algorithm>
#include <new>

#include "client/cloud/conn_service.h"
#include "client/cloud/service.h"
#include "client/worker/client_worker.h"
#include "client/worker/directory.h"
#include "eid/eid.h"
#include "kernel/clock.h"
#include "kernel/error.h"
#include "kernel/owned.h"
#include "kernel/random.h"
#include "vyxtp/conn/conn_statistics.h"
#include "wire/packet.h"

namespace vyx {
namespace {

// Each state resends this often and gives up after this long.
constexpr uint64_t kResendMs = 2000;

// On the client worker, outside every lock of the kit: the application's callback may connect, close,
// or query. Held back while a reset is under way, whose caller must not see them inside its call.
void raise_events() {
    std::vector<ServiceState::Event> due;
    {
        const SessionLock lock;
        ServiceState& state = service();
        if (state.events_held) return;
        due.swap(state.events);
    }
    for (const auto& event : due) {
        _vyx_conn_connect_event_proc(*event.conn, VYXC_EVENT_CONNECT, event.ec, vyx_error_msg(event.ec));
        vyx_conn_statistics_disconnect(event.conn->kind, event.conn->id, event.conn->serial, event.ec);
    }
}

using RpcAnswerProc = int (*)(const vyx_sock_addr_t& from, ByteView data, bool tcp);

struct ExchangeTexts {
    const char* transport_failed;
    const char* handling_failed;
    RpcAnswerProc proc;
};

ExchangeTexts texts_of(int kind) {
    switch (kind) {
        case kExchangeGetDevDms:
            return {"tcp receive get dev dms resp from dsidx failed, ret=%d, server=%s",
                    "tcp proc get dev dms resp from dsidx failed, ret=%d, server=%s",
                    _vyxc_conn_service_get_dev_dms_response_proc};
        case kExchangeConnectDev:
            return {"tcp receive dms connect dev response failed, ret=%d, server=%s",
                    "tcp proc dms connect dev response failed, ret=%d, server=%s",
                    _vyxc_conn_service_dms_connect_dev_response_proc};
        default:
            return {"tcp receive conn service search dev resp failed, ec=%d, hostname=%s",
                    "tcp proc conn service search dev resp failed, ret=%d, hostname=%s",
                    _vyxc_conn_service_search_dev_response_proc};
    }
}

// The exchange is done with: it is freed at the end of this pass of the worker.
void end_exchange(Exchange* exchange) {
    ServiceState& state = service();
    const auto it = std::ranges::find_if(state.exchanges, [&](const auto& e) { return e.get() == exchange; });
    if (it == state.exchanges.end()) return;
    try {
        state.dead_exchanges.push_back(std::move(*it));
    } catch (const std::bad_alloc&) {
        (void)it->release();  // kept: it must not be freed inside its own callback
    }
    state.exchanges.erase(it);
}

// A whole frame: its header, and as many bytes as the header says. Until then the answer waits.
bool whole_frame(ByteView received) {
    const auto header = vyxtp_read_pkg_header(received);
    return header && received.size() >= kPkgHeaderSize + static_cast<size_t>(header->body_length);
}

int on_exchange(vyx_rpc_t* /*rpc*/, int ec, ByteView received, const vyx_sock_addr_t* peer, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const SessionLock lock;
    const ExchangeTexts texts = texts_of(exchange->kind);
    const std::string host(exchange->server.host_text());
    if (ec < 0) {
        VYX_ERROR(texts.transport_failed, ec, host.c_str());
        end_exchange(exchange);
        return 0;
    }
    if (!whole_frame(received)) return 0;
    const auto header = vyxtp_read_pkg_header(received);
    const ByteView frame = received.first(kPkgHeaderSize + header->body_length);
    const int result = texts.proc(*peer, frame, true);
    if (result < 0) VYX_ERROR(texts.handling_failed, result, host.c_str());
    end_exchange(exchange);
    return 1;
}

bool decode_eid(const char* eid, uint32_t& region) {
    EidRecord record{};
    if (eid_parse(&record, eid) != EidCode::valid) return false;
    region = record.region_code;
    return true;
}

int _vyxc_conn_service_init_session(vyx_conn_session_t& session, size_t index, int conn_id, uint32_t serial,
                                    uint32_t region, const char* eid, const char* user, const char* password,
                                    int option, int flags) {
    ConnRef conn = vyx_conn_get(kKindAdk, conn_id, serial);
    if (!eid || !user || !password || !conn) return VYXC_ERR_INVALID_PARAM;
    session = vyx_conn_session_t{};
    session.index = static_cast<int>(index);
    session.conn_id = conn_id;
    session.serial = serial;
    session.region_code = region;
    session.option = option;
    session.flags = flags;
    session.tcp = (flags & kFlagTcp) != 0;
    session.eid = eid;
    session.user = user;
    session.password = password;
    if (const auto hook = g_conn_service_session_hook.load()) hook();
    // Taken last: a session that failed to start must not keep the connection.
    session.conn = std::move(conn);
    enter_state(session, kQueryDsidx);
    if (const auto kvr = _vyxc_get_region_kvr_entry(region); kvr && !kvr->name_text().empty()) {
        vyx_conn_statistics_set(conn_id, serial, StatField::kKvrEid, kvr->name_text());
    }
    return 0;
}

// A free record, or a new one; null when there is none to be had.
vyx_conn_session_t* free_session(size_t& index) {
    auto& sessions = service().sessions;
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i]->state == kSessionFree) {
            index = i;
            return sessions[i].get();
        }
    }
    if (sessions.size() >= kMaxSessions) return nullptr;
    auto record = std::unique_ptr<vyx_conn_session_t>(new (std::nothrow) vyx_conn_session_t);
    if (!record || !vyx_vector_push_back(sessions, std::move(record))) return nullptr;
    index = sessions.size() - 1;
    return sessions[index].get();
}

void run_state(vyx_conn_session_t& session) {
    switch (session.state) {
        case kQueryDsidx:
            return _vyxc_conn_service_query_dsidx_proc(session);
        case kQueryAllRegions:
            return _vyxc_conn_service_query_dsidx2_proc(session);
        case kDmsConnect:
            return _vyxc_conn_service_dms_conn_proc(session);
        case kMtsConnect:
            return _vyxc_conn_service_mts_conn_proc(session);
        case kMtsConnected:
            return _vyxc_conn_service_mts_conned_proc(session);
        default:
            return;
    }
}

}  // namespace

std::atomic<void (*)()> g_conn_service_session_hook = nullptr;

ServiceState& service() {
    return immortal<ServiceState>();
}

SessionLock::SessionLock() : lock_(service().session_lock) {}

uint32_t draw_nonce(uint32_t mask) {
    uint32_t nonce;
    do {
        nonce = (static_cast<uint32_t>(vyx_rand()) << 15 ^ static_cast<uint32_t>(vyx_rand())) & mask;
    } while (nonce == 0);
    return nonce;
}

vyx_conn_session_t* find_session(size_t index) {
    auto& sessions = service().sessions;
    if (index >= sessions.size() || sessions[index]->state == kSessionFree) return nullptr;
    return sessions[index].get();
}

void enter_state(vyx_conn_session_t& session, int state) {
    session.state = state;
    session.send_count = 0;
    session.tcp_sent = false;
    session.last_send_ms = 0;
    session.state_start_ms = vyx_get_tick_ms();
}

bool send_due(vyx_conn_session_t& session) {
    const uint64_t now = vyx_get_tick_ms();
    if (now < session.last_send_ms) {
        session.last_send_ms = now;
        return false;
    }
    if (session.last_send_ms != 0 && now - session.last_send_ms < kResendMs) return false;
    session.last_send_ms = now;
    return true;
}

bool state_timed_out(vyx_conn_session_t& session, uint64_t limit_ms) {
    const uint64_t now = vyx_get_tick_ms();
    if (now < session.state_start_ms) {
        session.state_start_ms = now;
        return false;
    }
    return now - session.state_start_ms >= limit_ms;
}

void _vyxc_conn_service_close_session(vyx_conn_session_t& session, int ec) {
    VYX_DEBUG("conn service close session, session=%p, s_status=%d, conn=%d", static_cast<void*>(&session),
              session.state, session.conn_id);
    release_mts_sockets(session);
    if (session.conn) {
        // -4 is the application's own close, and 0 a hand-over or a stop: neither is news to it.
        if (ec != 0 && ec != VYXC_ERR_USER_ABORT) {
            try {
                service().events.push_back({std::move(session.conn), ec});
            } catch (const std::bad_alloc&) {
                VYX_ERROR("conn service lost a connect event, conn=%d, ec=%d", session.conn_id, ec);
            }
        }
        session.conn = ConnRef();
    }
    session.state = kSessionFree;
    session.eid.clear();
    session.user.clear();
    session.password.clear();
    session.dsidx_asked.clear();
    session.lan_asked.clear();
    session.lan_searches.clear();
}

int start_exchange(const vyx_sock_addr_t& server, Buffer request, const vyx_server_entry_t& entry, int kind) {
    vyx_serv_t* serv = _vyxc_client_worker_serv();
    if (!serv) return VYXC_ERR_NOT_READY;
    auto exchange = std::unique_ptr<Exchange>(new (std::nothrow) Exchange{nullptr, entry, kind});
    if (!exchange) return VYXC_ERR_NO_MEMORY;
    int error = 0;
    exchange->rpc = vyx_rpc_request(*serv, server, std::move(request), on_exchange, exchange.get(), error);
    if (!exchange->rpc) return error;
    try {
        service().exchanges.push_back(std::move(exchange));
    } catch (const std::bad_alloc&) {
        return VYXC_ERR_NO_MEMORY;
    }
    return 0;
}

void dispose_dead_exchanges() {
    std::vector<std::unique_ptr<Exchange>> dead;
    {
        const SessionLock lock;
        dead.swap(service().dead_exchanges);
    }
}

// ---- The interface ----

int _vyxc_conn_service_connect(int conn_id, uint32_t serial, const char* eid, const char* user,
                               const char* password, int option, int flags) {
    int result = 0;
    uint32_t region = 0;
    if (_vyxc_conn_service_trans_port() == 0) {
        result = VYXC_ERR_NOT_READY;
    } else if (!eid || !decode_eid(eid, region)) {
        result = VYXC_ERR_INVALID_EID;
    } else {
        const SessionLock lock;
        size_t index = 0;
        vyx_conn_session_t* session = free_session(index);
        try {
            result = session ? _vyxc_conn_service_init_session(*session, index, conn_id, serial, region, eid,
                                                               user, password, option, flags)
                             : VYXC_ERR_ALLOC_CONTEXT;
        } catch (const std::bad_alloc&) {
            result = VYXC_ERR_NO_MEMORY;
        }
        if (result != 0 && session) *session = vyx_conn_session_t{};
    }
    if (result != 0) vyx_conn_statistics_disconnect(kKindAdk, conn_id, serial, result);
    return result;
}

void _vyxc_conn_service_close_conn(int conn_id) {
    const SessionLock lock;
    for (auto& session : service().sessions) {
        if (session->state != kSessionFree && session->conn_id == conn_id) {
            _vyxc_conn_service_close_session(*session, VYXC_ERR_USER_ABORT);
        }
    }
}

void _vyxc_conn_service_timer_proc() {
    // Those of the sessions that the answer handlers and the TCP callbacks ended since the last tick.
    raise_events();
    dispose_dead_exchanges();
    {
        const SessionLock lock;
        auto& sessions = service().sessions;
        // A state may close its session, or a connect may add one; the walk goes by index.
        for (size_t i = 0; i < sessions.size(); ++i) {
            if (sessions[i]->state == kSessionFree) continue;
            send_queued_lan_searches(*sessions[i]);
            run_state(*sessions[i]);
        }
    }
    raise_events();
}

void close_all_sessions(int ec) {
    const SessionLock lock;
    ServiceState& state = service();
    for (auto& session : state.sessions) {
        if (session->state != kSessionFree) _vyxc_conn_service_close_session(*session, ec);
    }
    vyx_vector_clear(state.sessions);
    // Their callbacks must not run again: they are freed on the worker.
    for (auto& exchange : state.exchanges) {
        try {
            state.dead_exchanges.push_back(std::move(exchange));
        } catch (const std::bad_alloc&) {
            (void)exchange.release();
        }
    }
    std::vector<std::unique_ptr<Exchange>>().swap(state.exchanges);
}

bool worker_work_pending(bool events_too) {
    const SessionLock lock;
    const ServiceState& state = service();
    return !state.dead_exchanges.empty() || (events_too && !state.events.empty());
}

void hold_events(bool held) {
    const SessionLock lock;
    service().events_held = held;
}

void forget_service_records() {
    std::vector<ServiceState::Event> events;
    std::vector<std::unique_ptr<Exchange>> exchanges;
    {
        const SessionLock lock;
        ServiceState& state = service();
        events.swap(state.events);
        exchanges.swap(state.exchanges);
        // Only the worker may free them, and it is gone or stuck: they are left, not freed under it.
        for (auto& exchange : state.dead_exchanges) (void)exchange.release();
        if (!state.dead_exchanges.empty()) {
            VYX_ERROR("conn service left exchanges unfreed, the client worker did not come round");
        }
        std::vector<std::unique_ptr<Exchange>>().swap(state.dead_exchanges);
    }
    if (!events.empty()) {
        VYX_ERROR("conn service dropped %d connect events, the client worker did not come round",
                  static_cast<int>(events.size()));
    }
}

}  // namespace vyx
