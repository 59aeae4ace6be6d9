#include "p2p/p2p.h"

#include "kernel/clock.h"
#include "kernel/owned.h"
#include "platform/thread.h"

namespace vyx {
namespace {

class SocketIo final : public P2pIo {
public:
    int send(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& to) override {
        const ByteView pieces[] = {datagram};
        return platform::socket_send(socket, pieces, &to);
    }
};

bool eid_is_valid(std::string_view eid) {
    return !eid.empty() && eid.size() <= kP2pEidSize;
}

bool same_identity(const p2p_sess_t& sess, uint32_t number, std::string_view eid) {
    return sess.number == number && sess.eid_view() == eid;
}

}  // namespace

// One caller inside the library. The worker frees no session while there is one.
class P2pLibrary::Call {
public:
    explicit Call(P2pLibrary& library) : library_(library) { ++library_.calls_; }
    ~Call() { --library_.calls_; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Read after counting in: a worker that sees no caller has made every later one see the stop.
    bool admitted() const { return library_.running_ == kRunning; }

private:
    P2pLibrary& library_;
};

int P2pLibrary::start(p2p_result_proc result_proc) {
    if (running_ != kStopped) return 1;
    // The first session to be reused; it answers nobody.
    p2p_sess_ptr placeholder = p2p_sess_create(0, {}, P2pSessState::kIdle, 0, 0);
    if (!placeholder) return 1;
    result_proc_ = result_proc;
    {
        Lock hold(lock_);
        head_ = tail_ = placeholder.release();
        count_ = 1;
    }
    // Before the worker runs: a caller may add a session as soon as this returns.
    running_ = kRunning;
    if (!worker_.start("vyx_p2p_punch", [this](const RunFlag& flag) { work(flag); })) {
        running_ = kStopping;
        finish();
        P2P_LOG("[P2P v%s] Failed to create thread");
        return 1;
    }
    P2P_LOG("[P2P v%s] P2P is started successfully");
    return 0;
}

void P2pLibrary::stop() {
    int expected = kRunning;
    if (running_.compare_exchange_strong(expected, kStopping)) worker_.stop(kP2pStopWaitMs);
}

void P2pLibrary::work(const RunFlag& flag) {
    SocketIo io;
    while (flag.running()) {
        pass(io);
        flag.sleep(kP2pTickMs);
    }
    finish();
}

void P2pLibrary::pass(P2pIo& io) {
    const uint64_t now = vyx_get_tick_ms();
    for (p2p_sess_t* sess = head_; sess; sess = sess->next) {
        std::optional<P2pReport> report;
        {
            Lock hold(sess->lock);
            report = sess->tick(now, io);
        }
        if (report) deliver(*report);
    }
}

void P2pLibrary::finish() {
    // Whoever counted in before the stop walks the list still; none stays inside for long.
    while (calls_ != 0) platform::sleep_ms(1);
    Lock hold(lock_);
    for (p2p_sess_t* sess = head_.exchange(nullptr); sess;) p2p_sess_free(std::exchange(sess, sess->next));
    tail_ = nullptr;
    count_ = 0;
    running_ = kStopped;
}

void P2pLibrary::deliver(const P2pReport& report) const {
    const p2p_result_proc proc = result_proc_;
    if (!proc) return;
    const auto eid = as_text(ByteView(report.eid).first(report.eid_length));
    proc(report.result, report.session, eid, report.address ? &*report.address : nullptr, report.socket,
         report.user_value);
}

p2p_sess_t* P2pLibrary::find(uint32_t session, std::string_view eid) const {
    for (p2p_sess_t* sess = head_; sess; sess = sess->next) {
        if (same_identity(*sess, session, eid)) return sess;
    }
    return nullptr;
}

p2p_sess_t* P2pLibrary::take_idle(uint32_t session, std::string_view eid, int user_value, uint8_t role) {
    for (p2p_sess_t* sess = head_; sess; sess = sess->next) {
        Lock hold(sess->lock);
        if (sess->state != P2pSessState::kIdle) continue;
        sess->arm(session, eid, user_value, role);
        return sess;
    }
    return nullptr;
}

int P2pLibrary::add_eid(uint32_t session, std::string_view eid, int user_value, uint8_t role) {
    const Call call(*this);
    if (!call.admitted() || !eid_is_valid(eid)) return 1;
    Lock hold(lock_);
    p2p_sess_t* sess = nullptr;
    for (p2p_sess_t* known = head_; known && !sess; known = known->next) {
        Lock hold_known(known->lock);
        if (!same_identity(*known, session, eid) || known->role != role) continue;
        // A round under way goes on as it is.
        if (known->state == P2pSessState::kIdle) known->arm(session, eid, user_value, role);
        sess = known;
    }
    if (!sess) sess = take_idle(session, eid, user_value, role);
    if (!sess) {
        if (count_ + 1 > kP2pMaxSessions) {
            P2P_LOG("[P2P v%s] Faild to add new eid: too many eid, already (%d)", count_);
            return 1;
        }
        p2p_sess_ptr made = p2p_sess_create(session, eid, P2pSessState::kChecking, user_value, role);
        if (!made) return 1;
        sess = made.release();
        tail_->next = sess;
        tail_ = sess;
        ++count_;
    }
    P2P_LOG("[P2P v%s] Successfully to create SESSION %d:%s, role=%d", static_cast<int>(session),
            sess->eid_text().text, role);
    return 0;
}

int P2pLibrary::add_candidate(uint32_t session, std::string_view eid, const vyx_sock_addr_t& address,
                              SocketHandle socket) {
    const Call call(*this);
    if (!call.admitted() || !eid_is_valid(eid)) return 1;
    Lock hold(lock_);
    p2p_sess_t* sess = find(session, eid);
    if (!sess) return 1;
    Lock hold_sess(sess->lock);
    if (sess->state != P2pSessState::kChecking) return 1;
    const p2p_cand_t* cand = sess->add_candidate(address, P2pCandType::kGiven, socket, vyx_get_tick_ms());
    if (!cand) return 1;
    P2P_LOG("[P2P v%s] Add candidate address %s:%u(type=%u,sock=%u) to session %d:%s, ret=%d", cand->host,
            cand->port, static_cast<unsigned>(P2pCandType::kGiven), static_cast<unsigned>(socket),
            static_cast<int>(session), sess->eid_text().text, 0);
    return 0;
}

int P2pLibrary::recv(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& from) {
    const Call call(*this);
    if (!call.admitted()) return 1;
    const auto message = p2p_parse(datagram);
    if (!message) return 0;
    SocketIo io;
    std::optional<P2pReport> report;
    for (p2p_sess_t* sess = head_; sess; sess = sess->next) {
        Lock hold(sess->lock);
        if (!sess->matches(message->session, message->eid)) continue;
        report = sess->receive(*message, datagram, socket, from, vyx_get_tick_ms(), io);
        break;
    }
    if (report) deliver(*report);
    return 0;
}

void P2pLibrary::drop_socket(SocketHandle socket) {
    const Call call(*this);
    if (!call.admitted() || socket == kNoHandle) return;
    for (p2p_sess_t* sess = head_; sess; sess = sess->next) {
        Lock hold(sess->lock);
        if (sess->state == P2pSessState::kChecking && sess->drop_socket(socket)) {
            P2P_LOG("[P2P v%s][SESSION %d:%s] Drop candidates of socket %u", static_cast<int>(sess->number),
                    sess->eid_text().text, static_cast<unsigned>(socket));
        }
    }
}

namespace {

P2pLibrary& library() {
    return immortal<P2pLibrary>();
}

}  // namespace

int p2p_start(p2p_result_proc result_proc) {
    return library().start(result_proc);
}

void p2p_stop() {
    library().stop();
}

int p2p_add_eid(uint32_t session, std::string_view eid, int user_value, uint8_t role) {
    return library().add_eid(session, eid, user_value, role);
}

int p2p_add_candidate(uint32_t session, std::string_view eid, const vyx_sock_addr_t& address,
                      SocketHandle socket) {
    return library().add_candidate(session, eid, address, socket);
}

int p2p_recv(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& from) {
    return library().recv(socket, datagram, from);
}

void p2p_drop_socket(SocketHandle socket) {
    library().drop_socket(socket);
}

}  // namespace vyx
