// Hole punching: opens UDP paths through NATs.
//
// A traversal session (a session number and a device id) holds candidate addresses of its peer, each
// with the local UDP socket to use, and checks them all at once: requests go to every candidate on a
// doubling schedule, the peer's requests are answered and their sources become candidates too, and a
// candidate is good as soon as a response comes back from it. The first good candidate is reported once
// through the result proc; when every candidate has finished without one, the end is reported instead.
// Both ends run this code, one in role kP2pRoleClient and one in kP2pRoleDevice, and each answers only
// the other's requests. Sessions are told apart by number and id alone, so the two ends of one session
// need two libraries: in the kit, two processes.
//
// Threading: p2p_start and p2p_stop are called from one thread, never from the result proc or the log
// hook. The other calls may come from any thread, at any time, also before a start or after a stop,
// which they refuse. The result proc runs on the library's worker or on the thread of p2p_recv, with no
// lock of the library held; it may add sessions and candidates.
//
// The library's time is the kit's monotonic clock. It needs nothing of the kit but that, its threads and
// its sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "kernel/bytes.h"
#include "kernel/thread.h"
#include "p2p/log.h"
#include "p2p/session.h"
#include "platform/socket.h"

namespace vyx {

// Sessions at a time, the one that a start makes included. A session stays once made, and is reused
// when its round has ended.
constexpr int kP2pMaxSessions = 128;

// The worker's step: a candidate's first pause is 100 ms, so this keeps the schedule close.
constexpr int kP2pTickMs = 5;

// How long a stop waits for the worker, whose pass is short. A worker that misses it still frees the
// sessions itself when it ends, and until then the library counts as stopping.
constexpr int kP2pStopWaitMs = 5000;

// A success names the candidate that answered and the socket it answered on; the end has neither.
// `user_value` is the one its session was added with.
using p2p_result_proc = void (*)(P2pResult result, uint32_t session, std::string_view eid,
                                 const vyx_sock_addr_t* address, SocketHandle socket, int user_value);

// The control block. The process has one, behind the functions below; a test may make more.
class P2pLibrary {
public:
    P2pLibrary() = default;
    ~P2pLibrary() { stop(); }
    P2pLibrary(const P2pLibrary&) = delete;
    P2pLibrary& operator=(const P2pLibrary&) = delete;

    int start(p2p_result_proc result_proc);
    void stop();
    int add_eid(uint32_t session, std::string_view eid, int user_value, uint8_t role);
    int add_candidate(uint32_t session, std::string_view eid, const vyx_sock_addr_t& address,
                      SocketHandle socket);
    int recv(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& from);
    void drop_socket(SocketHandle socket);

private:
    enum Running { kStopped = 0, kRunning = 1, kStopping = 2 };
    class Call;

    void work(const RunFlag& flag);
    void pass(P2pIo& io);
    void finish();
    void deliver(const P2pReport& report) const;
    p2p_sess_t* find(uint32_t session, std::string_view eid) const;
    p2p_sess_t* take_idle(uint32_t session, std::string_view eid, int user_value, uint8_t role);

    std::atomic<int> running_ = kStopped;
    // Callers inside the library, whom the worker lets out before it frees the sessions.
    std::atomic<int> calls_ = 0;
    std::atomic<p2p_result_proc> result_proc_ = nullptr;
    // In the order made. Appended under lock_ while the worker and p2p_recv walk it; freed only by the
    // worker as it ends.
    std::atomic<p2p_sess_t*> head_ = nullptr;
    p2p_sess_t* tail_ = nullptr;  // under lock_
    int count_ = 0;               // under lock_
    // Over the list and every session's identity, which changes only with both it and the session's
    // lock held. Lives as long as the library, so that a late caller never meets a deleted lock.
    mutable vyx_mutex_t lock_;
    LoopThread worker_;
};

// 0 once the library runs, with `result_proc` to report to; 1 when it runs already, is still stopping
// or cannot start. The first session it will reuse is there from the start.
int p2p_start(p2p_result_proc result_proc);

// Waits for the worker, which lets the callers inside the library out and then frees every session.
// Nothing is reported once it has returned, unless the wait ran out.
void p2p_stop();

// Starts a round of checks for the session `session` of `eid` (1 to 32 bytes), which the result proc
// reports with `user_value`: 0, or 1 when the library is not running, the eid is refused or no session
// is free. A session of that number, eid and role that is checking already goes on as it is.
int p2p_add_eid(uint32_t session, std::string_view eid, int user_value, uint8_t role);

// Adds a candidate of the peer to a session that is checking, to be reached from `socket`: 0, or 1.
int p2p_add_candidate(uint32_t session, std::string_view eid, const vyx_sock_addr_t& address,
                      SocketHandle socket);

// Hands in a datagram that arrived on `socket` from `from`: 0 when the library took it, whether or not
// it meant anything; 1 when the library is not running.
int p2p_recv(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& from);

// Sends nothing more from `socket`, which its owner is about to close: every candidate still being
// checked from it fails, and a round left with nothing to check ends with its report as usual.
void p2p_drop_socket(SocketHandle socket);

}  // namespace vyx
