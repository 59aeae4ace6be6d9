#include "vyxtp/conn/p2p_connor.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>

#include "kernel/clock.h"
#include "kernel/log.h"
#include "kernel/owned.h"
#include "kernel/random.h"
#include "kernel/thread.h"
#include "p2p/p2p.h"
#include "platform/thread.h"
#include "wire/packet.h"

// Every line of the connector goes to both kinds' logs: it serves both ends of a traversal.
#define CONNOR_LOG(level, ...)                        \
    do {                                              \
        VYX_LOG(::vyx::kKindAdk, level, __VA_ARGS__); \
        VYX_LOG(::vyx::kKindEdk, level, __VA_ARGS__); \
    } while (false)

namespace vyx {
namespace {

// The connect test's packets on the trans port.
constexpr uint8_t kConnectTestType = 3;
constexpr PacketKind kConnectTestRequest = {PkgService::kLan, kConnectTestType, PkgMethod::kRequest};
constexpr PacketKind kConnectTestResult = {PkgService::kLan, kConnectTestType, PkgMethod::kResponse};

// Hole punching's packets, which carry no protobuf body and are the library's to judge.
constexpr uint8_t kP2pPacketType = 3;
// Enough of one to log its words: the header, the magic, the message type and the session.
constexpr size_t kP2pLoggedSize = 16;

struct vyx_p2p_task_t {
    bool in_use = false;
    uint32_t session = 0;
    char eid[kP2pTaskEidMax + 1] = {};
    vyx_p2p_connor_result_proc result_proc = nullptr;
    P2pTaskContext context;
    int role_flag = 0;          // 0: this side punches as the client, else as the device
    bool p2p_started = false;   // the hole-punching session exists and has not reported
    bool upnp_pending = false;  // connect tests are under way
    uint64_t start_ms = 0;
    uint64_t added_ms = 0;  // for the age limit, which nothing restarts
    uint64_t last_upnp_send_ms = 0;
    int upnp_count = 0;
    std::array<SocketHandle, kP2pMaxUpnpAddrs> upnp_sockets{};
    std::array<vyx_sock_addr_t, kP2pMaxUpnpAddrs> upnp_addrs{};
    // Those that hole punching was given candidates for; one per candidate at most.
    int punch_socket_count = 0;
    std::array<SocketHandle, kP2pMaxCandidates> punch_sockets{};

    std::string_view eid_view() const { return eid; }
    bool is(uint32_t session_, std::string_view eid_) const {
        return in_use && session == session_ && eid_view() == eid_;
    }
    void note_punch_socket(SocketHandle socket) {
        const auto used = std::span(punch_sockets).first(static_cast<size_t>(punch_socket_count));
        if (std::ranges::find(used, socket) == used.end() && punch_socket_count < kP2pMaxCandidates) {
            punch_sockets[static_cast<size_t>(punch_socket_count++)] = socket;
        }
    }
    bool uses(SocketHandle socket) const {
        const auto punching = std::span(punch_sockets).first(static_cast<size_t>(punch_socket_count));
        const auto testing = std::span(upnp_sockets).first(static_cast<size_t>(upnp_count));
        return std::ranges::find(punching, socket) != punching.end() ||
               std::ranges::find(testing, socket) != testing.end();
    }
};

// A task's one result, made under the table's lock and delivered after it has been let go.
struct Report {
    vyx_p2p_connor_result_proc proc;
    P2pTaskContext context;
    int error;
    std::optional<vyx_sock_addr_t> peer;
    SocketHandle socket;
};

bool is_ip(const vyx_sock_addr_t& address) {
    return address.family == AddressFamily::kIpv4 || address.family == AddressFamily::kIpv6;
}

bool same_host(const vyx_sock_addr_t& a, const vyx_sock_addr_t& b) {
    return a.family == b.family && platform::host_text(a) == platform::host_text(b);
}

// The eid field of a decoded message, as a text; empty when absent.
std::string_view eid_of(const char* eid) {
    return eid ? std::string_view(eid) : std::string_view();
}

int send_datagram(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& to) {
    const ByteView pieces[] = {datagram};
    return platform::socket_send(socket, pieces, &to);
}

// A connect-test request or result: {eid, session}, echoed by the answer.
template <class M, PacketKind kKind>
void send_connect_test(SocketHandle socket, std::string_view eid, std::optional<uint32_t> session,
                       const vyx_sock_addr_t& to, const char* write_failed, const char* send_failed) {
    char text[kP2pTaskEidMax + 1] = {};
    eid.substr(0, kP2pTaskEidMax).copy(text, kP2pTaskEidMax);
    M message = make_message<M>();
    message.eid = text_field(text);
    if (session) VYX_SET(message, session, *session);
    Buffer packet;
    if (pack_packet<M, kKind>(message, packet) < 0) {
        CONNOR_LOG(VYXC_LOG_ERROR, "%s", write_failed);
        return;
    }
    if (send_datagram(socket, packet, to) != static_cast<int>(packet.size())) {
        CONNOR_LOG(VYXC_LOG_ERROR, "%s", send_failed);
    }
}

void send_connect_test_request(SocketHandle socket, const vyx_p2p_task_t& task, const vyx_sock_addr_t& to) {
    send_connect_test<VyxVyxtpRpcConnectTestParam, kConnectTestRequest>(
        socket, task.eid_view(), task.session, to,
        "p2p_connor: send connect test request failed, write message failed",
        "p2p_connor: send connect test request failed, send message failed");
}

class Connector {
public:
    int init();
    void uninit();
    int add_task(uint32_t session, std::string_view eid, vyx_p2p_connor_result_proc proc,
                 const P2pTaskContext& context, int role_flag);
    int add_task_addr(uint32_t session, std::string_view eid, SocketHandle socket,
                      const vyx_sock_addr_t& address);
    int add_upnp_addr(uint32_t session, std::string_view eid, SocketHandle socket,
                      const vyx_sock_addr_t& address);
    void proc_pkg(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& from);
    void on_p2p_result(P2pResult result, uint32_t session, std::string_view eid,
                       const vyx_sock_addr_t* address, SocketHandle socket);
    void drop_socket(SocketHandle socket);
    uint32_t new_session() { return ++session_counter_; }
    int set_own_eid(std::string_view eid);

private:
    void work(const RunFlag& flag);
    // Under lock_: the table's due work; what ended is added to `reports`.
    void pass(std::array<Report, kP2pMaxTasks>& reports, int& count);
    void on_connect_test_request(SocketHandle socket, ByteView body, size_t length,
                                 const vyx_sock_addr_t& from);
    void on_connect_test_result(SocketHandle socket, ByteView body, size_t length,
                                const vyx_sock_addr_t& from);
    // Under lock_.
    vyx_p2p_task_t* find(uint32_t session, std::string_view eid);
    Report finish(vyx_p2p_task_t& task, int error, const vyx_sock_addr_t* peer, SocketHandle socket);
    void deliver(const Report& report);

    // Lives as long as the process, so that a late caller never meets a deleted lock.
    vyx_mutex_t lock_;
    // Under lock_.
    bool running_ = false;
    std::array<vyx_p2p_task_t, kP2pMaxTasks> tasks_;
    char own_eid_[kP2pTaskEidMax + 1] = {};
    bool p2p_running_ = false;
    // Init's and uninit's.
    LoopThread worker_;
    std::atomic<uint32_t> session_counter_ = 0;
    // Results taken from the table whose proc has not yet returned; uninit waits for them.
    std::atomic<int> reporting_ = 0;
};

Connector& connector() {
    return immortal<Connector>();
}

void on_library_result(P2pResult result, uint32_t session, std::string_view eid,
                       const vyx_sock_addr_t* address, SocketHandle socket, int /*user_value*/) {
    connector().on_p2p_result(result, session, eid, address, socket);
}

int Connector::init() {
    {
        Lock hold(lock_);
        if (running_) return -1;
        tasks_ = {};
        own_eid_[0] = '\0';
        if (p2p_start(on_library_result) != 0) return -1;
        p2p_set_log_proc(p2p_log_proc);
        p2p_running_ = true;
        // A session number that differs from run to run, so that a restarted side does not meet the
        // answers meant for its predecessor.
        session_counter_ = static_cast<uint32_t>(vyx_rand());
        running_ = true;
    }
    if (!worker_.start("vyx_p2p_worker", [this](const RunFlag& flag) { work(flag); })) {
        uninit();
        return -1;
    }
    return 0;
}

void Connector::uninit() {
    bool stop_library;
    {
        Lock hold(lock_);
        running_ = false;
        tasks_ = {};
        own_eid_[0] = '\0';
        stop_library = std::exchange(p2p_running_, false);
    }
    worker_.stop(kP2pConnorStopWaitMs);
    // Not under lock_: the library's threads may be reporting to us, and the stop waits for them.
    if (stop_library) {
        p2p_stop();
        p2p_set_log_proc(nullptr);
    }
    while (reporting_ != 0) platform::sleep_ms(1);
}

int Connector::add_task(uint32_t session, std::string_view eid, vyx_p2p_connor_result_proc proc,
                        const P2pTaskContext& context, int role_flag) {
    // An empty eid can name no hole-punching session, and a connect test for it is never answered.
    if (eid.empty() || eid.size() > kP2pTaskEidMax || eid.find('\0') != std::string_view::npos || !proc) {
        return -1;
    }
    Lock hold(lock_);
    if (!running_) return -1;
    vyx_p2p_task_t* free_slot = nullptr;
    for (vyx_p2p_task_t& task : tasks_) {
        if (task.is(session, eid)) return -1;
        if (!task.in_use && !free_slot) free_slot = &task;
    }
    if (!free_slot) return -1;
    vyx_p2p_task_t& task = *free_slot;
    task = {};
    task.in_use = true;
    task.session = session;
    eid.copy(task.eid, eid.size());
    task.result_proc = proc;
    task.context = context;
    task.role_flag = role_flag;
    task.start_ms = task.added_ms = task.last_upnp_send_ms = vyx_get_tick_ms();
    return 0;
}

int Connector::add_task_addr(uint32_t session, std::string_view eid, SocketHandle socket,
                             const vyx_sock_addr_t& address) {
    Lock hold(lock_);
    vyx_p2p_task_t* task = running_ ? find(session, eid) : nullptr;
    if (!task) {
        CONNOR_LOG(VYXC_LOG_DEBUG, "vyx p2p connor find task failed, session=%u", session);
        return -1;
    }
    // Checked before the session is made: a session left with no candidate would never end.
    if (!is_ip(address) || socket == kNoHandle) {
        CONNOR_LOG(VYXC_LOG_DEBUG, "vyx p2p add candidate addr failed, session=%u", session);
        return -1;
    }
    if (!task->p2p_started) {
        const uint8_t role = task->role_flag ? kP2pRoleDevice : kP2pRoleClient;
        if (p2p_add_eid(session, eid, static_cast<int>(task - tasks_.data()), role) != 0) {
            CONNOR_LOG(VYXC_LOG_DEBUG, "vyx p2p add task failed, session=%u", session);
            return -1;
        }
        task->p2p_started = true;
    }
    // Noted before the add, which may have reached the library's session even when it failed.
    task->note_punch_socket(socket);
    if (p2p_add_candidate(session, eid, address, socket) != 0) {
        CONNOR_LOG(VYXC_LOG_DEBUG, "vyx p2p add candidate addr failed, session=%u", session);
        return -1;
    }
    return 0;
}

int Connector::add_upnp_addr(uint32_t session, std::string_view eid, SocketHandle socket,
                             const vyx_sock_addr_t& address) {
    Lock hold(lock_);
    vyx_p2p_task_t* task = running_ ? find(session, eid) : nullptr;
    if (!task || task->upnp_count >= kP2pMaxUpnpAddrs || !is_ip(address) || socket == kNoHandle) return -1;
    task->upnp_pending = true;
    task->upnp_sockets[task->upnp_count] = socket;
    task->upnp_addrs[task->upnp_count] = address;
    ++task->upnp_count;
    send_connect_test_request(socket, *task, address);
    return 0;
}

void Connector::proc_pkg(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& from) {
    const auto header = vyxtp_read_pkg_header(datagram);
    if (!header) return;
    if (header->service_type == PkgService::kP2p && header->type == kP2pPacketType) {
        if (datagram.size() >= kP2pLoggedSize) {
            CONNOR_LOG(VYXC_LOG_DEBUG,
                       "p2p_connor: recved traversal connect pkg, ver=%x, type=%x, session=%d",
                       static_cast<unsigned>(read_big_endian(datagram.subspan(8, 2))),
                       static_cast<unsigned>(read_big_endian(datagram.subspan(10, 2))),
                       static_cast<int>(read_big_endian(datagram.subspan(12, 4))));
        }
        p2p_recv(socket, datagram, from);
        return;
    }
    if (uint64_t{header->body_length} + kPkgHeaderSize != datagram.size()) {
        CONNOR_LOG(VYXC_LOG_ERROR, "p2p_connor: proc connect pkg failed, ret=%d, body=%d, len=%d",
                   static_cast<int>(kPkgHeaderSize), static_cast<int>(header->body_length),
                   static_cast<int>(datagram.size()));
        return;
    }
    if (header->service_type != PkgService::kLan || header->type != kConnectTestType) return;
    const ByteView body = datagram.subspan(kPkgHeaderSize);
    if (header->method == PkgMethod::kRequest) {
        on_connect_test_request(socket, body, datagram.size(), from);
    } else if (header->method == PkgMethod::kResponse) {
        on_connect_test_result(socket, body, datagram.size(), from);
    }
}

void Connector::on_connect_test_request(SocketHandle socket, ByteView body, size_t length,
                                        const vyx_sock_addr_t& from) {
    const auto param = body.empty() ? nullptr : unpack<VyxVyxtpRpcConnectTestParam>(body);
    if (!param) {
        CONNOR_LOG(VYXC_LOG_ERROR, "p2p_connor: proc connect test req msg failed, parse param error, len=%d",
                   static_cast<int>(length));
        return;
    }
    const std::string_view eid = eid_of(param->eid);
    {
        Lock hold(lock_);
        if (!running_ || eid.empty() || eid != own_eid_) {
            CONNOR_LOG(VYXC_LOG_WARNING, "p2p_connor: ignore connect test req msg, eid error, eid=%s, len=%d",
                       param->eid, static_cast<int>(length));
            return;
        }
    }
    CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_connor: recved connect test req, eid=%s, session=%d", param->eid,
               static_cast<int>(param->session));
    send_connect_test<VyxVyxtpRpcConnectTestResult, kConnectTestResult>(
        socket, eid, param->has_session ? std::optional(param->session) : std::nullopt, from,
        "p2p_connor: send connect test response failed, write message failed",
        "p2p_connor: send connect test response failed, send message failed");
}

void Connector::on_connect_test_result(SocketHandle socket, ByteView body, size_t length,
                                       const vyx_sock_addr_t& from) {
    const auto result = body.empty() ? nullptr : unpack<VyxVyxtpRpcConnectTestResult>(body);
    if (!result) {
        CONNOR_LOG(VYXC_LOG_ERROR,
                   "p2p_connor: proc connect test result msg failed, parse param error, len=%d",
                   static_cast<int>(length));
        return;
    }
    if (!result->eid) {
        CONNOR_LOG(VYXC_LOG_WARNING, "p2p_connor: ignore connect test result msg, eid error, eid=%s", "");
        return;
    }
    const int session = static_cast<int>(result->session);
    std::optional<Report> report;
    {
        Lock hold(lock_);
        vyx_p2p_task_t* task = running_ ? find(result->session, result->eid) : nullptr;
        if (!task) {
            CONNOR_LOG(VYXC_LOG_WARNING,
                       "p2p_connor: ignore connect test result msg, no session, eid=%s, session=%d",
                       result->eid, session);
            return;
        }
        if (!task->upnp_pending) {
            CONNOR_LOG(VYXC_LOG_WARNING,
                       "p2p_connor: ignore connect test result msg, session not waitting, eid=%s, session=%d",
                       result->eid, session);
            return;
        }
        // The gateway may hand the answer out from another port than the one mapped, but not from
        // another host.
        bool known = false;
        for (int i = 0; i < task->upnp_count && !known; ++i) {
            known = task->upnp_sockets[i] == socket && same_host(task->upnp_addrs[i], from);
        }
        if (!known) {
            CONNOR_LOG(
                VYXC_LOG_ERROR,
                "p2p_connor: proc connect test result msg failed, vertify peer failed, eid=%s, session=%d",
                result->eid, session);
            return;
        }
        CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_connor: recved connect test result, eid=%s, session=%d", result->eid,
                   session);
        task->upnp_pending = false;
        CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_connor: upnp p2p success");
        report = finish(*task, 0, &from, socket);
    }
    deliver(*report);
}

void Connector::on_p2p_result(P2pResult result, uint32_t session, std::string_view eid,
                              const vyx_sock_addr_t* address, SocketHandle socket) {
    std::optional<Report> report;
    {
        Lock hold(lock_);
        vyx_p2p_task_t* task = running_ ? find(session, eid) : nullptr;
        // A task that never started hole punching has not asked for this report: it comes from an
        // earlier task's round for the same session and eid.
        if (!task || !task->p2p_started) return;
        task->p2p_started = false;
        if (result == P2pResult::kSucceeded && address) {
            CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_connor: nat p2p success");
            report = finish(*task, 0, address, socket);
        } else {
            CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_connor: nat p2p timeout");
            // Otherwise the connect test decides.
            if (!task->upnp_pending) report = finish(*task, VYXC_ERR_TIMEOUT, nullptr, kNoHandle);
        }
    }
    if (report) deliver(*report);
}

void Connector::drop_socket(SocketHandle socket) {
    if (socket == kNoHandle) return;
    std::array<Report, kP2pMaxTasks> reports;
    int count = 0;
    {
        Lock hold(lock_);
        if (!running_) return;
        for (vyx_p2p_task_t& task : tasks_) {
            if (!task.in_use || !task.uses(socket)) continue;
            CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_connor: task socket dropped, eid=%s, session=%d", task.eid,
                       static_cast<int>(task.session));
            reports[count++] = finish(task, VYXC_ERR_USER_ABORT, nullptr, kNoHandle);
        }
        // Also the candidates that the peer's requests taught the library, which no task names.
        if (p2p_running_) p2p_drop_socket(socket);
    }
    for (int i = 0; i < count; ++i) deliver(reports[i]);
}

int Connector::set_own_eid(std::string_view eid) {
    if (eid.size() > kP2pTaskEidMax || eid.find('\0') != std::string_view::npos) return -1;
    Lock hold(lock_);
    own_eid_[eid.copy(own_eid_, eid.size())] = '\0';
    return 0;
}

void Connector::work(const RunFlag& flag) {
    std::array<Report, kP2pMaxTasks> reports;
    while (flag.sleep(kP2pConnorTickMs)) {
        int count = 0;
        {
            Lock hold(lock_);
            if (running_) pass(reports, count);
        }
        for (int i = 0; i < count; ++i) deliver(reports[i]);
    }
}

void Connector::pass(std::array<Report, kP2pMaxTasks>& reports, int& count) {
    for (vyx_p2p_task_t& task : tasks_) {
        if (!task.in_use) continue;
        // Whatever it waits for, such as a hole-punching round that reported before the task joined it.
        if (vyx_timer_expired(task.added_ms, kP2pTaskAgeLimitMs) == 1) {
            CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_connor: task over age timeout, eid=%s, session=%d", task.eid,
                       static_cast<int>(task.session));
            reports[count++] = finish(task, VYXC_ERR_TIMEOUT, nullptr, kNoHandle);
            continue;
        }
        if (!task.upnp_pending) {
            // Given nothing to try: no later add is coming once the connect test would have ended.
            if (!task.p2p_started && vyx_timer_expired(task.start_ms, kP2pConnectTestTimeoutMs) == 1) {
                CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_connor: task without address timeout, eid=%s, session=%d",
                           task.eid, static_cast<int>(task.session));
                reports[count++] = finish(task, VYXC_ERR_TIMEOUT, nullptr, kNoHandle);
            }
            continue;
        }
        if (vyx_timer_expired(task.start_ms, kP2pConnectTestTimeoutMs) == 1) {
            task.upnp_pending = false;
            CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_connor: upnp p2p timeout");
            if (!task.p2p_started) reports[count++] = finish(task, VYXC_ERR_TIMEOUT, nullptr, kNoHandle);
            continue;
        }
        if (vyx_timer_expired(task.last_upnp_send_ms, kP2pConnectTestResendMs) == 1) {
            for (int i = 0; i < task.upnp_count; ++i) {
                send_connect_test_request(task.upnp_sockets[i], task, task.upnp_addrs[i]);
            }
        }
    }
}

vyx_p2p_task_t* Connector::find(uint32_t session, std::string_view eid) {
    for (vyx_p2p_task_t& task : tasks_) {
        if (task.is(session, eid)) return &task;
    }
    return nullptr;
}

Report Connector::finish(vyx_p2p_task_t& task, int error, const vyx_sock_addr_t* peer, SocketHandle socket) {
    Report report{task.result_proc, task.context, error, std::nullopt, socket};
    if (peer) report.peer = *peer;
    task = {};
    ++reporting_;
    return report;
}

void Connector::deliver(const Report& report) {
    report.proc(report.error, report.context, report.peer ? &*report.peer : nullptr, report.socket);
    --reporting_;
}

}  // namespace

int vyx_p2p_connor_init() {
    return connector().init();
}

void vyx_p2p_connor_uninit() {
    connector().uninit();
}

int vyx_p2p_connor_add_task(uint32_t session, std::string_view eid, vyx_p2p_connor_result_proc result_proc,
                            const P2pTaskContext& context, int role_flag) {
    return connector().add_task(session, eid, result_proc, context, role_flag);
}

int vyx_p2p_connor_add_task_addr(uint32_t session, std::string_view eid, SocketHandle socket,
                                 const vyx_sock_addr_t& address) {
    return connector().add_task_addr(session, eid, socket, address);
}

int vyx_p2p_connor_add_upnp_addr(uint32_t session, std::string_view eid, SocketHandle socket,
                                 const vyx_sock_addr_t& address) {
    return connector().add_upnp_addr(session, eid, socket, address);
}

void vyx_p2p_connor_proc_pkg(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& from) {
    connector().proc_pkg(socket, datagram, from);
}

void vyx_p2p_connor_drop_socket(SocketHandle socket) {
    connector().drop_socket(socket);
}

uint32_t vyx_p2p_connor_new_session() {
    return connector().new_session();
}

int vyx_p2p_connor_set_own_eid(std::string_view eid) {
    return connector().set_own_eid(eid);
}

void p2p_log_proc(const char* text, int length) {
    CONNOR_LOG(VYXC_LOG_DEBUG, "p2p_log: %.*s", length, text);
}

}  // namespace vyx
