// The device's side of a move from a relay onto a direct path.
//
// A client that reaches the device through a relay over reliable UDP asks, on the session, where the
// device may be reached. The device answers with its offer (its reliable-UDP listener's address, and
// what it was told besides: a NAT's outside address, ports that a gateway maps for it) and a traversal
// session that it allots to that session, and punches towards the client's candidates from the
// listener's UDP socket. The client then connects a new reliable-UDP connection to the listener through
// the hole and names, in its first words, the session that the path is for. The device hands the new
// socket over only to that very session (its id and serial exactly, for a traversal session allotted to
// it), which then moves onto it; Device does that part, with the session layer's switch.
//
// The punching and the connect test run in the process's traversal connector, in the device's role
// (each side answers only the other's probes), and it answers connect tests for the device's own eid. A
// process has one connector: so only one device in a process, and no client, can take part. That is a
// program of its own, never an in-process test.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.h"
#include "vyxtp/session/vyxtp.h"

namespace vyx::sim {

struct DirectPathOptions {
    // Off, the device refuses to look for a direct path, as one that does not support it.
    bool enabled = false;
    // Off, the offer leaves out the listener's own address, as of a device that cannot be reached there.
    bool offer_listener = true;
    // Offered after the listener's own address: where the device may be reached from outside, such as a
    // NAT's outside address with the port that it forwards. A port of 0 stands for the listener's.
    std::vector<vyx_sock_addr_t> public_addresses;
    // Ports that a gateway maps for the device by UPnP, which a client tries first, by a connect test
    // answered here. A port of 0 stands for the listener's.
    std::vector<vyx_sock_addr_t> mapped_addresses;
    // Told of each step, on the device's thread, in a line such as "direct path: session 1 moved from
    // the relay to 127.0.0.1:40000".
    std::function<void(const std::string&)> report;
};

// "192.0.2.1:8000": an IPv4 address and a port, as a device is told where it may be reached.
std::optional<vyx_sock_addr_t> parse_endpoint(std::string_view text);

// A reliable-UDP listener on `address`, made over a UDP socket of its own whose handle goes to `udp`:
// the traversal's datagrams go out on it and come in by it. Reliable UDP owns that handle and closes it
// with the last socket on it. Null when it cannot listen there.
vyx_socket_ptr listen_udt_over_udp(const vyx_sock_addr_t& address, int backlog, SocketHandle& udp);

// The traversal sessions allotted to one session, newest last; the oldest go first.
class AllottedSessions {
public:
    void add(uint32_t session);
    bool contains(uint32_t session) const;

private:
    std::vector<uint32_t> sessions_;
};

// The process's traversal connector in the device's role, and the listener's UDP socket that it works
// on, for as long as it lives.
class DirectPathPort {
public:
    // `listener` is where the listener over `udp` is bound. Throws std::runtime_error when the
    // connector cannot start, also when another device of the process has it.
    DirectPathPort(DirectPathOptions options, std::string_view eid, const vyx_sock_addr_t& listener,
                   SocketHandle udp);
    ~DirectPathPort();
    DirectPathPort(const DirectPathPort&) = delete;

    // The client asks the session `conn_id` for a direct path: 0, with the device's offer and the
    // traversal session allotted for it, or the error to answer with.
    int answer(int conn_id, const TraversalOffer& peer, TraversalOffer& own, uint32_t& session) const;

    void report(const std::string& line) const;

    // Any thread: offers `address` from the next answer on, after what is offered already, as an address
    // where the device is reached (a port of 0 stands for the listener's) or as a mapped one.
    void offer(vyx_sock_addr_t address, bool mapped);

private:
    const DirectPathOptions options_;
    const std::string eid_;
    const SocketHandle udp_;
    const uint16_t port_;
    mutable std::mutex lock_;  // the offer
    TraversalOffer offer_;
};

}  // namespace vyx::sim
