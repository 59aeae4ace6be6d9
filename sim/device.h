// A device on a loopback port, over TCP and over reliable UDP with the same number: it accepts logins and
// runs each session on a thread of its own, with the library's accepting side. What it does on a session is
// up to its Handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "sim/direct_path.h"
#include "vyxtp/session/vyxtp.h"

namespace vyx::sim {

// Room for every connection that a test or a viewer makes at once.
constexpr int kBacklog = 128;

// Bound to 127.0.0.1 and `port`, or a free port when that is 0; `address` receives where. It starts the
// network layer first, if nothing has. Throws std::runtime_error when it cannot.
vyx_socket_ptr listen_on_loopback(vyx_sock_addr_t& address, int backlog = kBacklog, uint16_t port = 0);
// The same on the numeric address `host`.
vyx_socket_ptr listen_on(const std::string& host, vyx_sock_addr_t& address, int backlog, uint16_t port);
// A reliable-UDP listener on `address`; null when it cannot listen there.
vyx_socket_ptr listen_udt_on(const vyx_sock_addr_t& address, int backlog = kBacklog);

constexpr const char* kDefaultUser = "admin";
constexpr const char* kDefaultPassword = "secret";

// How the device describes itself at the login and to a device-information command.
struct DeviceInfo {
    std::string eid = "12134000001P";
    std::string name = "porch";
    uint32_t dev_type = 1;
    uint32_t dev_sub_type = 2;
    uint32_t channel_num = 1;
    uint32_t sub_stream_num = 2;
    std::string property = "simulated";
};

struct DeviceOptions {
    std::string host = "127.0.0.1";  // where it listens: a numeric address of this host
    uint16_t port = 0;               // 0 takes a free one
    std::string user = kDefaultUser;
    std::string password = kDefaultPassword;
    int encrypt_type = kEncryptNone;
    bool relay_framing = false;  // each trunk inside a relay's framing
    bool logs_in = false;        // the device presents user and password, as on a reverse connection
    DeviceInfo info;
    // A session relayed over reliable UDP may move onto a direct path; off unless the device is a program
    // of its own (direct_path.h).
    DirectPathOptions direct_path;
    // Now and then, about this often, one session is dropped at random, socket and all, as a network
    // that fails would drop it; 0 drops none.
    uint64_t drop_every_ms = 0;
};

// What the device does on one session. Every call runs on the device's thread; all but step() run inside
// the session's pass, with the SessionOwner's rules.
class Handler {
public:
    virtual ~Handler() = default;

    virtual int start_service(vyx_vyxtp_ctx_t& session, int stream, uint32_t service, ByteView request,
                              Buffer& response) = 0;
    virtual void on_stop(int /*stream*/, uint32_t /*service*/) {}
    virtual void on_message(vyx_vyxtp_ctx_t& /*session*/, int /*stream*/, uint32_t /*service*/,
                            ByteView /*data*/) {}
    // A notify has request id 0.
    virtual void on_request(vyx_vyxtp_ctx_t& /*session*/, int /*stream*/, uint32_t /*service*/,
                            uint32_t /*command*/, uint32_t /*req_id*/, ByteView /*data*/) {}
    // Before each pass, once the session is logged in: the time to send what is due.
    virtual void step(vyx_vyxtp_ctx_t& /*session*/) {}
};

class Device {
public:
    // Given the device's id for the session, which the completion procs of its messages name.
    using MakeHandler = std::function<std::unique_ptr<Handler>(int conn_id)>;

    // Throws std::runtime_error when it cannot listen.
    Device(DeviceOptions options, MakeHandler make_handler);
    ~Device();
    Device(const Device&) = delete;

    const DeviceOptions& options() const { return options_; }
    const vyx_sock_addr_t& address() const { return address_; }
    int sessions() const { return sessions_; }

    // Each acts on all sessions, on the calling thread, while the device's thread waits.
    void with_sessions(const std::function<void(vyx_vyxtp_ctx_t&)>& action);
    void send_garbage();
    // Runs a session on a socket that the device dialed to a relay: its trunks go inside the relay's
    // framing, under the relay's session id.
    void adopt_relayed(vyx_socket_ptr socket, uint32_t relay_session);

    // Only with the direct path on, from any thread. Whether it has a UDP socket under its reliable-UDP
    // listener, which can send datagrams of its own from the listener's port.
    bool sends_from_port() const { return direct_path_ != nullptr; }
    // Sends `datagram` to `to` from that port: false when it did not go.
    bool send_from_port(const vyx_sock_addr_t& to, ByteView datagram);
    // Adds to the direct path's offer, as DirectPathOptions would have: an address where the device is
    // reached from outside, or one that a gateway maps for it.
    void offer(const vyx_sock_addr_t& address, bool mapped);

private:
    class Peer;
    void run();
    // The device's thread's: drops a session when one is due.
    void drop_now_and_then();
    // The device's thread's, inside a pass: the session that a client names by `conn_id` and `serial`.
    Peer* find_peer(uint32_t conn_id, uint32_t serial);

    const DeviceOptions options_;
    const MakeHandler make_handler_;
    vyx_sock_addr_t address_;
    vyx_socket_ptr listener_;
    vyx_socket_ptr udt_listener_;
    std::mutex lock_;
    std::list<std::unique_ptr<Peer>> peers_;
    int next_conn_id_ = 0;
    uint32_t next_serial_;
    std::unique_ptr<DirectPathPort> direct_path_;  // before the sockets go, no traversal works on them
    SocketHandle trans_udp_ = kNoHandle;           // under the reliable-UDP listener, with the direct path
    std::atomic<int> sessions_ = 0;
    std::mt19937 drop_random_{std::random_device{}()};
    std::chrono::steady_clock::time_point next_drop_{};
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

}  // namespace vyx::sim
