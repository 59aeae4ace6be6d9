// One traversal session: the candidate addresses of one peer, checked all at once. This is the protocol
// alone: it takes datagrams and a time, and sends through what it is given, so it runs without sockets
// or threads. Its caller holds the session's lock across every call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/bytes.h"
#include "kernel/owned.h"
#include "kernel/thread.h"
#include "p2p/message.h"
#include "platform/socket.h"

namespace vyx {

// The two ends of a session. Each answers only the other's requests.
constexpr uint8_t kP2pRoleClient = 1;
constexpr uint8_t kP2pRoleDevice = 2;

constexpr int kP2pMaxCandidates = 16;

// A candidate is asked this often before it counts as unreachable; the pause after each request
// doubles from 100 ms, so the requests go out 0, 100, 300, ..., 12700 ms after the first, and the
// last one gets 12800 ms for its answer.
constexpr int kP2pMaxRequests = 8;
constexpr uint64_t kP2pFirstPauseMs = 100;
// So a candidate fails this long after its first request: 25.5 s.
constexpr uint64_t kP2pCandidateCheckMs = kP2pFirstPauseMs * ((uint64_t{1} << kP2pMaxRequests) - 1);

// A candidate that has succeeded is checked again, when it is added again, only this long after its
// last request: a quick second add must not throw away a path that has just been found.
constexpr uint64_t kP2pRecheckAfterMs = 10'000;

enum class P2pCandType : uint32_t { kGiven = 2, kLearned = 3 };
enum class P2pCandState : int32_t { kChecking = 1, kSucceeded = 2, kFailed = 3 };
enum class P2pSessState : int32_t { kIdle = 0, kChecking = 1 };

constexpr size_t kP2pHostTextSize = 64;

struct p2p_cand_t {
    P2pCandType type;
    vyx_sock_addr_t address;
    char host[kP2pHostTextSize];  // dotted IPv4, or "ipv6"
    uint16_t port;
    SocketHandle socket;  // the one to send from
    P2pCandState state;
    int32_t requests_sent;
    uint64_t last_send_ms;
    uint64_t next_send_ms;  // 0: at once

    bool finished() const { return state == P2pCandState::kSucceeded || state == P2pCandState::kFailed; }
};

// What the session reaches outside itself: for the library the system's sockets, for a test a record.
class P2pIo {
public:
    // The bytes sent, or -1.
    virtual int send(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& to) = 0;

protected:
    ~P2pIo() = default;
};

enum class P2pResult { kSucceeded = 1, kAllDone = 2 };

// What a session has to tell its user. The caller hands it on once it has let go of the session's lock.
struct P2pReport {
    P2pResult result;
    uint32_t session;
    P2pEid eid;
    int eid_length;
    std::optional<vyx_sock_addr_t> address;  // the candidate that answered
    SocketHandle socket;                     // kNoHandle with no address
    int user_value;
};

// The eid as a terminated text, for log lines: it may fill all 32 bytes.
struct P2pEidText {
    char text[kP2pEidSize + 1];
};

struct p2p_sess_t {
    uint32_t number;
    P2pEid eid;
    int32_t eid_length;
    int32_t cand_count;
    std::array<p2p_cand_t, kP2pMaxCandidates> cands;
    vyx_mutex_t lock;
    P2pSessState state;
    int32_t user_value;  // handed back in the report
    int32_t reported;    // the round's one report has been made
    uint8_t role;
    std::atomic<p2p_sess_t*> next;  // appended while others walk the list

    bool matches(uint32_t number_, const P2pEid& eid_) const { return number == number_ && eid == eid_; }
    std::string_view eid_view() const { return as_text(ByteView(eid).first(eid_length)); }
    P2pEidText eid_text() const;

    // Takes a new identity, or the old one again, and starts a round of checks with no candidates.
    void arm(uint32_t number_, std::string_view eid_, int user_value_, uint8_t role_);

    // Adds `address`, or finds it among the candidates and checks it again when it has finished (a
    // success only once kP2pRecheckAfterMs have passed). Null when there is no room or the address is
    // neither IPv4 nor IPv6.
    p2p_cand_t* add_candidate(const vyx_sock_addr_t& address, P2pCandType type, SocketHandle socket,
                              uint64_t now);

    // Sends the requests that are due and ends what has run out. Does nothing while idle.
    std::optional<P2pReport> tick(uint64_t now, P2pIo& io);

    // Fails, without a check result, every candidate that is still being checked from `socket`, which is
    // about to close; the next tick ends the round if nothing else is left. False when there was none.
    bool drop_socket(SocketHandle socket);

    // A datagram that p2p_parse took as `message`, and that names this session.
    std::optional<P2pReport> receive(const P2pMessage& message, ByteView datagram, SocketHandle socket,
                                     const vyx_sock_addr_t& from, uint64_t now, P2pIo& io);

private:
    p2p_cand_t* find(const vyx_sock_addr_t& address);
    void send_to(SocketHandle socket, const p2p_cand_t& cand, ByteView datagram, P2pIo& io) const;
    void send_request(p2p_cand_t& cand, uint64_t now, P2pIo& io);
    std::optional<P2pReport> check_result(const p2p_cand_t& cand);
    std::optional<P2pReport> all_done();
    P2pReport report(P2pResult result, const p2p_cand_t* cand) const;
};

// Sessions come zeroed from the runtime library's heap, not from the memory monitor: the library keeps to
// itself.
void p2p_sess_free(p2p_sess_t* sess);
using p2p_sess_ptr = Owned<p2p_sess_t, p2p_sess_free>;

// Null, logged, when there is no memory.
p2p_sess_ptr p2p_sess_create(uint32_t number, std::string_view eid, P2pSessState state, int user_value,
                             uint8_t role);

}  // namespace vyx
