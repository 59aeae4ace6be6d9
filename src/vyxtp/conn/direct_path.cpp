#include "vyxtp/conn/direct_path.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <memory>

#include "kernel/clock.h"
#include "kernel/error.h"
#include "net/udt_driver.h"
#include "platform/error.h"
#include "vyxtp/conn/conn_internal.h"
#include "vyxtp/conn/conn_statistics.h"
#include "vyxtp/conn/conn_worker.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx {
namespace {

// What the connector hands back with a result: the connection that made the attempt, and the peer's.
struct TaskContext {
    int32_t conn_id;
    uint32_t serial;
    uint32_t session;
    uint32_t peer_conn_id;
    uint32_t peer_conn_gid;
};
static_assert(sizeof(TaskContext) == 20);

// As the set-up thread waits for its connect: long enough for a path just punched, short rounds so that
// a stop is noticed soon.
constexpr int kConnectRounds = 60;
constexpr int kConnectRoundMs = 100;
// A temporary connection's pause between passes: it only carries one request and its answer.
constexpr int kTemporaryPassMs = 10;
// A temporary connection that has not handed its path over by then is given up: a peer that connects
// and says nothing must not keep a thread.
constexpr uint64_t kIntroductionLimitMs = 20'000;
// A direct path's socket shares the trans port: like a relay's, it must not hold the port for long after
// its close, so that a release can give the port back.
constexpr int kTransLingerSeconds = 1;
// The p2p result recorded once a connection runs on a direct path.
constexpr int kP2pResultDirect = 3;

// Each side's hole punching answers only the other's: the kit punches as the client, a device as the
// device.
int role_flag_of(int kind) {
    return kind == kKindEdk ? 1 : 0;
}

const TraversalConnector& connector_of(int kind) {
    const TraversalConnector* connector = vyx_sdk_ctx(kind).connector.load();
    return connector ? *connector : kProcessConnector;
}

int address_length(const vyx_sock_addr_t& address) {
    switch (address.family) {
        case AddressFamily::kIpv4:
            return 16;
        case AddressFamily::kIpv6:
            return 28;
        default:
            return 0;
    }
}

// Asks the provider; false without one, or when it fails.
bool ask_trans_info(const vyx_conn_t& conn, TransInfo& info) {
    const auto provider = vyx_sdk_ctx(conn.kind).trans_info_proc.load();
    if (!provider) return false;
    int result = -1;
    contained(conn, [&] { result = provider(conn.id, conn.eid, info); });
    if (result != 0) info = {};
    return true;
}

// The peer's public addresses, each to be punched to from the trans socket of its family.
void add_task_addresses(const vyx_conn_t& conn, uint32_t session, std::span<const vyx_sock_addr_t> addresses,
                        SocketHandle udp4, SocketHandle udp6) {
    const TraversalConnector& connector = connector_of(conn.kind);
    for (const vyx_sock_addr_t& address : addresses) {
        const SocketHandle socket = address.family == AddressFamily::kIpv4 ? udp4 : udp6;
        const int ret = socket == kNoHandle ? VYXC_ERR_INVALID_HANDLE
                                            : connector.add_task_addr(session, conn.eid, socket, address);
        const std::string host = platform::host_text(address);
        if (ret == 0) {
            VYX_DEBUG(
                "nat traversal, p2p add task addr success, session=%u, conn=%d, hostname=%s, port=%d, "
                "addr_len=%d",
                session, conn.id, host.c_str(), port_or_unknown(address), address_length(address));
        } else {
            VYX_DEBUG(
                "nat traversal, p2p add task addr failed, session=%u, conn=%d, hostname=%s, port=%d, "
                "addr_len=%d, ret=%d",
                session, conn.id, host.c_str(), port_or_unknown(address), address_length(address), ret);
        }
    }
}

// A connection by the id and serial that a peer names it by, compared exactly.
ConnRef find_named(int kind, uint32_t conn_id, uint32_t serial) {
    if (conn_id > static_cast<uint32_t>(std::numeric_limits<int>::max())) return {};
    return vyx_conn_get(kind, static_cast<int>(conn_id), int64_t{serial});
}

ConnRef bind_of(const vyx_conn_t& temporary) {
    if (temporary.bind_conn_id < 0) return {};
    return vyx_conn_get(temporary.kind, temporary.bind_conn_id, int64_t{temporary.bind_serial});
}

void remember_allotted(vyx_conn_t& conn, uint32_t session) {
    Lock lock(conn.lock);
    auto& sessions = conn.allotted_sessions;
    if (conn.allotted_count == sessions.size()) {
        std::shift_left(sessions.begin(), sessions.end(), 1);
        --conn.allotted_count;
    }
    sessions[conn.allotted_count++] = session;
}

bool was_allotted(vyx_conn_t& conn, uint32_t session) {
    Lock lock(conn.lock);
    const auto end = conn.allotted_sessions.begin() + static_cast<ptrdiff_t>(conn.allotted_count);
    return std::find(conn.allotted_sessions.begin(), end, session) != end;
}

// ---- A temporary connection's thread ----

bool wait_connected(const vyx_conn_t& conn, vyx_socket_t* socket) {
    for (int round = 0; round < kConnectRounds && conn.running.running(); ++round) {
        const int result = vyx_socket_wait_connect(socket, kConnectRoundMs);
        if (result > 0) {
            VYX_INFO("base protocol connect ok, conn=%d", conn.id);
            return true;
        }
        if (result < 0) {
            const int ec = platform::last_error();
            VYX_ERROR("wait connect failed, conn=%d, ec=%d, em=%s", conn.id, ec, vyx_error_msg(ec));
            return false;
        }
    }
    VYX_ERROR("wait connect failed, connect timeout, conn=%d", conn.id);
    return false;
}

int start_p2p_handshake(vyx_conn_t& conn, bool accepting) {
    VYX_INFO("start p2p handshake, session=%d, conn=%d", static_cast<int>(conn.target.session), conn.id);
    vyx_vyxtp_ptr session = vyx_vyxtp_create(conn.session_owner, conn.socket.get(), session_config(conn));
    int result = -1;
    if (!session) {
        VYX_ERROR("create vyxtp context failed, conn=%d", conn.id);
    } else if (accepting) {
        result = vyx_vyxtp_accept(*session);
    } else if ((result = vyx_vyxtp_p2p_connect(*session, conn.target)) < 0) {
        VYX_ERROR("start vyxtp p2p connect failed, conn=%d, ret=%d", conn.id, result);
    }
    if (result < 0) {
        VYX_ERROR("p2p handshake failed, conn=%d, ret=%d", conn.id, result);
        return result;
    }
    Lock lock(conn.lock);
    conn.session = std::move(session);
    return 0;
}

void drive(vyx_conn_t& conn) {
    uint64_t started_ms = vyx_get_tick_ms();
    while (conn.running.sleep(kTemporaryPassMs)) {
        if (_vyx_conn_do_vyxtp_trans_proc(conn, /*do_read=*/true, /*do_write=*/true) < 0) return;
        if (!conn.handed_over && vyx_timer_expired(started_ms, kIntroductionLimitMs) == 1) {
            VYX_ERROR("p2p handshake failed, conn=%d, ret=%d", conn.id, VYXC_ERR_TIMEOUT);
            return;
        }
    }
}

// Where a temporary connection's thread finds its socket: made by a listener, or to be connected
// over the punched UDP socket.
struct PathStart {
    vyx_socket_ptr accepted;
    SocketHandle punched = kNoHandle;
    vyx_sock_addr_t peer;
};

// On the punched socket itself: the holes in the gateways are for its port. Null when it fails.
vyx_socket_ptr connect_over(const vyx_conn_t& conn, SocketHandle punched, const vyx_sock_addr_t& peer) {
    vyx_socket_ptr socket = vyx_socket_open(kDriverUdt, peer.family, SocketType::kStream);
    if (!socket) {
        const int ec = platform::last_error();
        VYX_ERROR("create socket failed, conn=%d, ec=%d, em=%s", conn.id, ec, vyx_error_msg(ec));
        return nullptr;
    }
    set_buffer_sizes(conn, socket.get());
    if (vyx_udt_bind_udp(socket.get(), punched) != 0) {
        VYX_ERROR("bind udp socket failed, conn=%d", conn.id);
        return nullptr;
    }
    if (vyx_udt_set_linger(socket.get(), kTransLingerSeconds) != 0) {
        VYX_WARNING("could not shorten the linger of a direct path socket, conn=%d", conn.id);
    }
    if (vyx_socket_connect_async(socket.get(), peer) != 0) {
        const int ec = platform::last_error();
        VYX_ERROR("connect failed, conn=%d, ec=%d, em=%s", conn.id, ec, vyx_error_msg(ec));
        return nullptr;
    }
    return wait_connected(conn, socket.get()) ? std::move(socket) : nullptr;
}

void run_temporary(vyx_conn_t& conn, PathStart& start) {
    const bool accepting = start.accepted != nullptr;
    // Outside the gate while it waits, like a set-up thread: the socket is the thread's until then.
    vyx_socket_ptr socket =
        accepting ? std::move(start.accepted) : connect_over(conn, start.punched, start.peer);
    {
        const ConnVisit visit(conn);
        if (!visit) return;
        conn.socket = std::move(socket);
        if (conn.socket) {
            contained(conn, [&] {
                if (start_p2p_handshake(conn, accepting) == 0) drive(conn);
            });
        }
        _vyx_conn_end_worker(conn);
    }
    // The connection it was for may take another path now.
    if (!conn.handed_over) {
        if (const ConnRef bind = bind_of(conn)) bind->path_in_progress = false;
    }
}

int start_temporary(vyx_conn_t& conn, PathStart start) {
    conn.temporary = true;
    auto shared = std::make_shared<PathStart>(std::move(start));
    Lock lock(conn.lock);
    conn.setup_thread =
        vyx_thread_create([ref = ConnRef(conn), shared] { run_temporary(*ref, *shared); }, "vyx_p2p_worker");
    if (!conn.setup_thread) {
        const int ec = platform::last_error();
        VYX_ERROR("create worker thread failed, conn=%d, ec=%d, em=%s", conn.id, ec, vyx_error_msg(ec));
        return VYXC_ERR_START_THREAD;
    }
    return 0;
}

}  // namespace

uint64_t nat_attempt_interval(int made) {
    if (made == 0) return kNatFirstAttemptMs;
    if (made > 0 && made < kNatGrowingAttempts) return static_cast<uint64_t>(made + 1) * kNatIntervalStepMs;
    return kNatLastIntervalMs;
}

// ---- The connecting side ----

void _vyx_conn_check_nat_traversal(vyx_conn_t& conn) {
    if (!conn.running.running() || !conn.nat_allowed || conn.nat_timer_ms == 0) return;
    if (vyx_timer_expired(conn.nat_timer_ms, nat_attempt_interval(conn.nat_attempts)) != 1) return;
    ++conn.nat_attempts;
    const int result = _vyx_conn_start_nat_traversal(conn);
    if (result < 0) {
        VYX_ERROR("start nat traversal failed, conn=%d, ret=%d", conn.id, result);
    } else {
        VYX_DEBUG("start nat traversal, conn=%d", conn.id);
    }
}

int _vyx_conn_start_nat_traversal(vyx_conn_t& conn) {
    TransInfo info;
    if (conn.eid.empty() || !conn.session || !ask_trans_info(conn, info)) {
        VYX_ERROR("start nat traversal failed, illegal call, conn=%d", conn.id);
        return -1;
    }
    if (info.candidates.count == 0) {
        VYX_ERROR("start nat traversal failed, no public addr, conn=%d", conn.id);
        return VYXC_ERR_NOT_READY;
    }
    if (info.udp4 == kNoHandle && info.udp6 == kNoHandle) {
        VYX_ERROR("start nat traversal failed, udp socket is empty, conn=%d", conn.id);
        return VYXC_ERR_NOT_READY;
    }
    conn.trans_udp4 = info.udp4;
    conn.trans_udp6 = info.udp6;
    // The gateway's mappings are worth a first try only: a peer that could not reach them then will not.
    return vyx_vyxtp_start_nat_traversal(*conn.session, info.candidates.view(), info.upnp.view(),
                                         conn.nat_attempts == 1);
}

void _vyx_conn_proc_nat_traversal_response(vyx_conn_t& conn, const TraversalOffer& peer,
                                           const TraversalTarget& target) {
    const bool try_upnp = peer.try_upnp && conn.nat_attempts < 2;
    const int session = static_cast<int>(target.session);
    if (!vyx_sdk_ctx(conn.kind).trans_info_proc.load()) {
        VYX_ERROR("illegal nat traversal response, callback is null, conn=%d, session=%d", conn.id, session);
        return;
    }
    if (conn.eid.empty()) {
        VYX_ERROR("illegal nat traversal response, conn=%d, session=%u", conn.id, target.session);
        return;
    }
    if (try_upnp ? peer.upnp.count == 0 : peer.candidates.count == 0) {
        VYX_ERROR("nat traversal failed, addr is empty, conn=%d, session=%u", conn.id, target.session);
        return;
    }
    // Mappings are IPv4 only; public candidates may be of either family.
    if (try_upnp ? conn.trans_udp4 == kNoHandle
                 : conn.trans_udp4 == kNoHandle && conn.trans_udp6 == kNoHandle) {
        VYX_ERROR("nat traversal failed, udp socket is empty, conn=%d, session=%d", conn.id, session);
        return;
    }
    const TaskContext context{conn.id, conn.serial, target.session, target.conn_id, target.conn_gid};
    const TraversalConnector& connector = connector_of(conn.kind);
    if (const int ret = connector.add_task(target.session, conn.eid, _vyx_conn_on_traversal_result,
                                           P2pTaskContext::of(context), role_flag_of(conn.kind));
        ret != 0) {
        VYX_ERROR("nat traversal failed, start task failed, conn=%d, session=%d, ret=%d", conn.id, session,
                  ret);
        return;
    }
    if (try_upnp) {
        for (const vyx_sock_addr_t& address : peer.upnp.view()) {
            connector.add_upnp_addr(target.session, conn.eid, conn.trans_udp4, address);
        }
    } else {
        add_task_addresses(conn, target.session, peer.candidates.view(), conn.trans_udp4, conn.trans_udp6);
    }
    VYX_INFO("start nat traversal, conn=%d, session=%d, try_upnp=%d, addr_num=%d, upnp_addr_num=%d", conn.id,
             session, try_upnp ? 1 : 0, static_cast<int>(peer.candidates.count),
             static_cast<int>(peer.upnp.count));
}

void _vyx_conn_on_traversal_result(int error, const P2pTaskContext& context, const vyx_sock_addr_t* peer,
                                   SocketHandle socket) try {
    const TaskContext task = context.as<TaskContext>();
    const int session = static_cast<int>(task.session);
    if (error != 0 || !peer) {
        VYX_ERROR("net traversal failed, conn=%d, session=%d, ec=%d", task.conn_id, session, error);
        return;
    }
    const ConnRef bind = vyx_conn_get(kKindAdk, task.conn_id, int64_t{task.serial});
    bool wanted = bind && bind->running.running();
    if (wanted) {
        Lock lock(bind->lock);
        wanted = bind->nat_allowed;
    }
    if (!wanted) {
        VYX_WARNING("ignore net traversal, conn failure, conn=%d, session=%d", task.conn_id, session);
        return;
    }
    // Attempts may overlap; the first path found is the one taken.
    if (bind->path_in_progress.exchange(true)) {
        VYX_WARNING("ignore net traversal, another path is in progress, conn=%d, session=%d", task.conn_id,
                    session);
        return;
    }
    const ConnRef temporary = vyx_conn_alloc(kKindAdk);
    if (!temporary) {
        VYX_ERROR("p2p connect failed, alloc conn object failed, conn=%d, session=%d", task.conn_id, session);
        bind->path_in_progress = false;
        return;
    }
    const TraversalTarget target{task.session, task.peer_conn_id, task.peer_conn_gid};
    if (const int ret = _vyx_conn_p2p_connect(*temporary, target, task.conn_id, task.serial, socket, *peer);
        ret < 0) {
        VYX_ERROR("p2p connect failed, call connect failed, conn=%d, session=%d, p2p_conn=%d, ret=%d",
                  task.conn_id, session, temporary->id, ret);
        bind->path_in_progress = false;
        return;
    }
    VYX_INFO("p2p connect, conn=%d, session=%d, p2p_conn=%d", task.conn_id, session, temporary->id);
} catch (...) {
    VYX_ERROR("exception caught, net traversal result");
}

int _vyx_conn_p2p_connect(vyx_conn_t& temporary, const TraversalTarget& target, int bind_conn_id,
                          uint32_t bind_serial, SocketHandle punched, const vyx_sock_addr_t& peer) {
    temporary.target = target;
    temporary.bind_conn_id = bind_conn_id;
    temporary.bind_serial = bind_serial;
    return start_temporary(temporary, {.punched = punched, .peer = peer});
}

// ---- The accepting side ----

int _vyx_conn_proc_nat_traversal_request(vyx_conn_t& conn, int version, const TraversalOffer& peer,
                                         TraversalOffer& own, uint32_t& session) {
    TransInfo info;
    if (!ask_trans_info(conn, info)) {
        VYX_ERROR("illegal nat traversal request, callback is null, conn=%d", conn.id);
        return -1;
    }
    const TraversalConnector& connector = connector_of(conn.kind);
    session = connector.new_session();
    if (info.candidates.count == 0) {
        VYX_ERROR("proc nat traversal request failed, no public addr, conn=%d", conn.id);
        return VYXC_ERR_PEER_NOT_READY;
    }
    if (info.udp4 == kNoHandle && info.udp6 == kNoHandle) {
        VYX_ERROR("proc nat traversal request failed, udp socket is empty, conn=%d", conn.id);
        return VYXC_ERR_PEER_NOT_READY;
    }
    own.candidates = info.candidates;
    own.upnp = info.upnp;

    // With a mapping of ours to try, the peer reaches us by a connect test, and nothing is punched.
    if (!peer.try_upnp || info.upnp.count == 0) {
        const TaskContext context{conn.id, conn.serial, session, 0, 0};
        if (const int ret = connector.add_task(session, conn.eid, _vyx_conn_on_traversal_task_done,
                                               P2pTaskContext::of(context), role_flag_of(conn.kind));
            ret != 0) {
            VYX_ERROR("proc nat traversal request failed, start task failed, conn=%d, ret=%d", conn.id, ret);
            return VYXC_ERR_PEER_NO_RESOURCE;
        }
        add_task_addresses(conn, session, peer.candidates.view(), info.udp4, info.udp6);
    }
    remember_allotted(conn, session);
    VYX_INFO(
        "start nat traversal, conn=%d, gid=%d, proto_ver=%d, try_upnp=%d, addr_num=%d, ret_addr_num=%d, "
        "upnp_addr_num=%d, upnp_ret_addr_num=%d",
        conn.id, static_cast<int>(conn.serial), version, peer.try_upnp ? 1 : 0,
        static_cast<int>(peer.candidates.count), static_cast<int>(own.candidates.count),
        static_cast<int>(peer.upnp.count), static_cast<int>(own.upnp.count));
    return 0;
}

void _vyx_conn_on_traversal_task_done(int error, const P2pTaskContext& context, const vyx_sock_addr_t*,
                                      SocketHandle) {
    const TaskContext task = context.as<TaskContext>();
    if (error == 0) {
        VYX_LOG(kKindEdk, VYXC_LOG_NOTIFY, "net traversal ok, conn=%d, session=%d", task.conn_id,
                static_cast<int>(task.session));
    } else {
        VYX_LOG(kKindEdk, VYXC_LOG_ERROR, "net traversal failed, conn=%d, session=%d, ec=%d, em=%s",
                task.conn_id, static_cast<int>(task.session), error, vyx_error_msg(error));
    }
}

int vyx_conn_accept_direct_path(int kind, vyx_socket_ptr socket) {
    if (!socket) return VYXC_ERR_INVALID_PARAM;
    const ConnRef conn = vyx_conn_alloc(kind);
    if (!conn) return VYXC_ERR_ALLOC_CONTEXT;
    const int result = start_temporary(*conn, {.accepted = std::move(socket)});
    return result == 0 ? conn->id : result;
}

int _vyx_conn_check_p2p_connect(vyx_conn_t& temporary, const TraversalTarget& target) {
    // One path introduces itself once, and only to a connection of ours that is not temporary itself.
    if (!temporary.temporary || temporary.bind_conn_id >= 0) return VYXC_ERR_INVALID_HANDLE;
    const ConnRef bind = find_named(temporary.kind, target.conn_id, target.conn_gid);
    if (!bind || bind->temporary || !was_allotted(*bind, target.session)) return VYXC_ERR_INVALID_HANDLE;
    if (bind->path_in_progress.exchange(true)) return VYXC_ERR_REPEAT_CALL;
    temporary.target = target;
    temporary.bind_conn_id = bind->id;
    temporary.bind_serial = bind->serial;
    return 0;
}

// ---- Both sides ----

int _vyx_conn_p2p_switch(vyx_conn_t& temporary) {
    // Its pass goes no further than the hand-over, and its thread ends after it.
    temporary.running.stop();
    const int session = static_cast<int>(temporary.target.session);
    const ConnRef bind = bind_of(temporary);
    if (!bind) {
        VYX_WARNING("ignore p2p conn, can't find bind conn, conn=%d, session=%d, bind_conn=%d", temporary.id,
                    session, temporary.bind_conn_id);
        return VYXC_ERR_INVALID_HANDLE;
    }
    if (const int ret = _vyx_conn_switch_socket(*bind, temporary.socket); ret != 0) {
        VYX_ERROR("p2p conn switch bind conn failed, conn=%d, session=%d, bind_conn=%d, ret=%d", temporary.id,
                  session, bind->id, ret);
        return ret;
    }
    temporary.handed_over = true;
    return 0;
}

int _vyx_conn_switch_socket(vyx_conn_t& conn, vyx_socket_ptr& socket) {
    // A close of the connection waits until the socket is either taken or refused.
    const ConnVisit visit(conn);
    if (!visit || !conn.running.running()) return VYXC_ERR_USER_ABORT;
    Lock lock(conn.lock);
    if (!conn.session) return VYXC_ERR_NOT_READY;
    // Its session refuses a second path too, but would leave it with us while it holds the first.
    if (conn.pending_socket) return -1;
    const int result = vyx_vyxtp_switch_to_p2p(*conn.session, socket.get(), /*passive=*/!logs_in(conn));
    if (result == 0) conn.pending_socket = std::move(socket);
    return result;
}

void _vyx_conn_on_p2p_switched(vyx_conn_t& conn) {
    vyx_sock_addr_t peer;
    {
        Lock lock(conn.lock);
        // A relay's notice that its session is over concerns this connection no more. The new path is
        // reliable UDP, whatever the relay was.
        conn.relayed = false;
        conn.tcp = false;
        conn.nat_allowed = false;
        conn.relay_over_duration = false;
        if (conn.pending_socket) vyx_socket_getpeername(conn.pending_socket.get(), peer);
    }
    conn.path_in_progress = false;
    _vyx_conn_connect_event_proc(conn, VYXC_EVENT_DIRECT_PATH, 0, "");
    if (conn.kind != kKindAdk) return;
    VYX_DEBUG("client statistics p2p success time=%" PRId64, static_cast<int64_t>(vyx_get_tick_ms()));
    vyx_conn_statistics_set(conn.id, conn.serial, StatField::kP2pResult, kP2pResultDirect);
    vyx_conn_statistics_set(conn.id, conn.serial, StatField::kEdkP2pIp, platform::host_text(peer));
    vyx_conn_statistics_set(conn.id, conn.serial, StatField::kEdkP2pPort, port_or_unknown(peer));
}

int _vyx_conn_after_pass(vyx_conn_t& conn) {
    vyx_socket_ptr old;
    {
        Lock lock(conn.lock);
        if (conn.pending_socket && conn.session && vyx_vyxtp_take_old_socket(*conn.session)) {
            old = std::exchange(conn.socket, std::move(conn.pending_socket));
        }
    }
    if (old && old->driver == kDriverUdt) {
        VYX_DEBUG("p2p switch conn, close conn socket, conn=%d, handle = %d", conn.id,
                  static_cast<int>(old->handle));
    }
    // The last thing the step does for the connection: once it is bound to the worker of its new socket,
    // that worker's thread may drive it. The old socket goes after the move, which takes it off the event
    // service that may still know it.
    if (vyx_socket_t* const to = std::exchange(conn.receive_moved, nullptr)) {
        if (vyx_conn_worker_update_conn(conn, to) != 0) {
            VYX_ERROR("switch to p2p conn failed, bind new recv socket failed, conn=%d", conn.id);
            return -1;
        }
    }
    return 0;
}

}  // namespace vyx
