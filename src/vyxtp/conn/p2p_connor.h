// The traversal connector: turns one attempt at a direct path into a task, and reports one result for it.
//
// A task is worked two ways at once. The hole-punching library checks the peer's public addresses with
// its own requests and responses; and the connector sends a connect test, a small request that the peer
// echoes, to each address that the peer's gateway has mapped for it by UPnP. Whichever reaches the peer
// first decides: the result names the address that answered and the UDP socket it answered on. When both
// ways have ended without an answer, the result is VYXC_ERR_TIMEOUT. A task that is never given an
// address to try ends the same way, kP2pConnectTestTimeoutMs after it was added, and any task once it is
// kP2pTaskAgeLimitMs old, so that none holds its slot for ever.
//
// Every datagram goes out on, and comes back through, the shared trans UDP sockets: the trans port's
// dispatcher hands the connector each framed datagram of the connect test and of hole punching.
//
// Threading. vyx_p2p_connor_init and vyx_p2p_connor_uninit are called from one thread, never from a
// result proc. The other calls may come from any thread at any time, also before init or after uninit,
// which they refuse. A result proc runs on whichever thread found the result (the one that handed in
// the datagram, the hole-punching library's worker or the connector's own worker) with no lock of the
// connector held, so it may add tasks; once uninit has returned, none runs any more.
//
// Locks. The task table's lock comes before the hole-punching library's locks: an add holds it across
// its calls into the library, which in turn reports to the connector with none of its locks held.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "kernel/bytes.h"
#include "p2p/session.h"
#include "platform/socket.h"

namespace vyx {

constexpr int kP2pMaxTasks = 128;

// A task's eid is a text of at most this many characters; a longer one is refused.
constexpr size_t kP2pTaskEidMax = 35;

// UPnP-mapped addresses of the peer that one task tests at most.
constexpr int kP2pMaxUpnpAddrs = 16;

// A connect test is sent again this often, and given up this long after the task began: a gateway that
// lets the first request through lets the later ones through too, so a few resends cover lost datagrams.
constexpr uint64_t kP2pConnectTestResendMs = 1000;
constexpr uint64_t kP2pConnectTestTimeoutMs = 10'000;

// Longer than any task that is being worked can last: a connect test, and then hole punching to a
// candidate given at its end. A task that has heard from neither way by then never will.
constexpr uint64_t kP2pTaskAgeLimitMs = kP2pConnectTestTimeoutMs + kP2pCandidateCheckMs;

// The worker's step, well below the resend interval.
constexpr int kP2pConnorTickMs = 10;

// How long uninit waits for the worker, whose pass is short.
constexpr int kP2pConnorStopWaitMs = 1000;

// What the caller gets back with its result: copied when the task is added.
struct P2pTaskContext {
    std::array<uint8_t, 20> bytes{};

    template <class T>
    static P2pTaskContext of(const T& value) {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(bytes));
        P2pTaskContext context;
        std::memcpy(context.bytes.data(), &value, sizeof value);
        return context;
    }

    template <class T>
    T as() const {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(bytes));
        T value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
};

// `error` is 0 with the peer's address that answered and the UDP socket it answered on; or, with a null
// address and kNoHandle, VYXC_ERR_TIMEOUT, or VYXC_ERR_USER_ABORT for a task whose socket was dropped.
using vyx_p2p_connor_result_proc = void (*)(int error, const P2pTaskContext& context,
                                            const vyx_sock_addr_t* peer, SocketHandle socket);

// 0, or -1 when it runs already or cannot start (the hole-punching library or the worker).
int vyx_p2p_connor_init();

// Drops every task without a result, and stops the worker and the hole-punching library.
void vyx_p2p_connor_uninit();

// A task for the traversal session `session` with the peer `eid` (1 to kP2pTaskEidMax characters), to be
// reported to `result_proc` with a copy of `context`: 0, or -1 when the connector is not running, the eid
// is refused, the table is full or a task for that session and eid exists already. The role flag is 0
// on the app's side and 1 on the device's: each side's hole punching answers only the other's.
int vyx_p2p_connor_add_task(uint32_t session, std::string_view eid, vyx_p2p_connor_result_proc result_proc,
                            const P2pTaskContext& context, int role_flag);

// A public address of the peer, to punch through to from `socket`: 0, or -1 when there is no such task,
// the address is neither IPv4 nor IPv6, there is no socket, or the hole-punching library refuses it.
int vyx_p2p_connor_add_task_addr(uint32_t session, std::string_view eid, SocketHandle socket,
                                 const vyx_sock_addr_t& address);

// A UPnP-mapped address of the peer, to connect-test from `socket` at once and then every
// kP2pConnectTestResendMs: 0, or -1 when there is no such task, it holds kP2pMaxUpnpAddrs already, the
// address is neither IPv4 nor IPv6 or there is no socket.
int vyx_p2p_connor_add_upnp_addr(uint32_t session, std::string_view eid, SocketHandle socket,
                                 const vyx_sock_addr_t& address);

// A datagram that arrived on the trans UDP socket `socket` from `from`, framed as a connect test or as
// hole punching. Anything malformed is dropped.
void vyx_p2p_connor_proc_pkg(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& from);

// Ends, with VYXC_ERR_USER_ABORT, every task that tests or punches from `socket`, and has the
// hole-punching library send nothing more from it: for the owner of the socket, before it closes it, so
// that no datagram goes out later from a handle that the system may have given to another socket.
void vyx_p2p_connor_drop_socket(SocketHandle socket);

// A new traversal session number, for the side that answers a traversal request.
uint32_t vyx_p2p_connor_new_session();

// The eid that this side answers connect tests for, at most kP2pTaskEidMax characters (a longer one is
// refused with -1). Empty, as after init, answers none: only a device is the target of a connect test.
int vyx_p2p_connor_set_own_eid(std::string_view eid);

// The hole-punching library's log hook: its lines go into the kit's log.
void p2p_log_proc(const char* text, int length);

}  // namespace vyx
