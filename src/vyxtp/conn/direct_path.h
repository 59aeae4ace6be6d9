// The move of a relayed connection onto a direct path, with nothing of its session lost.
//
// Now and then the connecting side of a connection relayed over reliable UDP asks the device, over the
// session, where it may be reached (rpc 5), and has the traversal connector punch through to the
// addresses that come back. A path that is found gets a temporary connection of its own, which connects
// a reliable-UDP socket over the punched UDP socket and names, in its first words (rpc 6), the
// connection that the path is for. Once the device has agreed, both ends hand the new socket to their
// relayed connection, whose session then moves onto it (path_switch.h); the application hears of it
// once, by a VYXC_EVENT_DIRECT_PATH.
//
// The other end runs the same code as the accepting side: it answers rpc 5 with its own addresses and
// a traversal session allotted to the connection, punches from its side, takes in the temporary
// connection that arrives, and hands its socket over only for a session it allotted to that very
// connection. The kit takes the connecting side; a device takes the accepting side with connections of
// kKindEdk, whose hole punching plays the other role.
//
// Threads. The timer, the attempt and the answer run on the relayed connection's driving thread; the
// connector's result on whichever thread found it; a temporary connection is driven by a thread of its
// own, from which it reaches the connection it was made for only through a reference and its lock.
#pragma once

#include "vyxtp/conn/conn.h"
#include "vyxtp/conn/p2p_connor.h"

namespace vyx {

// The first attempt follows the login after this long; then each waits longer, up to the last interval.
constexpr uint64_t kNatFirstAttemptMs = 2000;
constexpr uint64_t kNatIntervalStepMs = 30'000;
constexpr int kNatGrowingAttempts = 60;
constexpr uint64_t kNatLastIntervalMs = 1'800'000;

// The wait before attempt `made + 1`, `made` being those made so far.
uint64_t nat_attempt_interval(int made);

// ---- The connecting side ----

// The attempts' timer, for the driving thread on each pass, inside a visit.
void _vyx_conn_check_nat_traversal(vyx_conn_t& conn);
// One attempt: 0, or an error.
int _vyx_conn_start_nat_traversal(vyx_conn_t& conn);
// The device's answer to an attempt: punch through to where it may be reached.
void _vyx_conn_proc_nat_traversal_response(vyx_conn_t& conn, const TraversalOffer& peer,
                                           const TraversalTarget& target);
// The connector's result for an attempt.
void _vyx_conn_on_traversal_result(int error, const P2pTaskContext& context, const vyx_sock_addr_t* peer,
                                   SocketHandle socket);
// Starts the thread of a temporary connection, which connects over the punched UDP socket to `peer`
// and introduces the path; the caller's reference may go then. 0 or VYXC_ERR_START_THREAD. The connect
// is the thread's, not the caller's: the result that leads here comes on the thread that reads the
// punched socket.
int _vyx_conn_p2p_connect(vyx_conn_t& temporary, const TraversalTarget& target, int bind_conn_id,
                          uint32_t bind_serial, SocketHandle punched, const vyx_sock_addr_t& peer);

// ---- The accepting side ----

// The peer asks for a traversal: 0, with this side's offer and the session allotted; or an error.
int _vyx_conn_proc_nat_traversal_request(vyx_conn_t& conn, int version, const TraversalOffer& peer,
                                         TraversalOffer& own, uint32_t& session);
void _vyx_conn_on_traversal_task_done(int error, const P2pTaskContext& context, const vyx_sock_addr_t* peer,
                                      SocketHandle socket);
// Takes in a connection that a reliable-UDP listener on the trans port accepted, as a temporary
// connection of `kind` that waits to be told which connection it is for. Its id, or an error.
int vyx_conn_accept_direct_path(int kind, vyx_socket_ptr socket);
// On such a temporary connection: 0 when `target` names a connection of this side, by its id and
// serial exactly, for a traversal session allotted to it, and that connection takes no other path
// meanwhile; else the error to answer with.
int _vyx_conn_check_p2p_connect(vyx_conn_t& temporary, const TraversalTarget& target);

// ---- Both sides ----

// From a temporary connection's pass: hands its socket to the connection it was checked for, and ends.
// 0, or the error by which the socket stayed.
int _vyx_conn_p2p_switch(vyx_conn_t& temporary);
// Offers `socket` to the connection's session, which takes it on success. 0 or an error.
int _vyx_conn_switch_socket(vyx_conn_t& conn, vyx_socket_ptr& socket);
// The session runs on the new path both ways.
void _vyx_conn_on_p2p_switched(vyx_conn_t& conn);
// After each pass: what a switch left for the connection to do, the move to another worker last. 0, or
// the error that ends it.
int _vyx_conn_after_pass(vyx_conn_t& conn);

}  // namespace vyx
