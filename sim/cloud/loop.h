// One thread that waits on a set of system sockets and runs each one's handler when it is readable, then
// the owner's tick. Handlers, the tick and whatever the owner runs through locked() run one at a time, so
// a server's state needs no lock of its own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "net/socket.h"

namespace vyx::sim {

class Loop {
public:
    using Handler = std::function<void()>;

    Loop() = default;
    ~Loop() { stop(); }
    Loop(const Loop&) = delete;

    // Once; `tick` runs after every pass, about every few milliseconds.
    void start(std::function<void()> tick = {});
    // Joins the thread. The sockets stay with their owners.
    void stop();

    // From a handler, the tick, or inside locked(). A socket that is forgotten during a pass is not
    // handled again in it.
    void watch(const vyx_socket_t* socket, Handler on_readable);
    void forget(const vyx_socket_t* socket);

    template <class Action>
    auto locked(Action&& action) {
        const std::lock_guard guard(lock_);
        return action();
    }

private:
    void run();

    std::mutex lock_;
    std::map<SocketHandle, std::pair<vyx_socket_t, Handler>> watched_;
    std::function<void()> tick_;
    std::atomic<bool> running_ = false;
    std::thread thread_;
};

// Sends all of `data` on a stream, waiting up to a second for room: false when that did not do it.
bool send_all(vyx_socket_t* socket, ByteView data);

// 127.0.0.1 and the like, with a port.
vyx_sock_addr_t loopback_address(const std::string& host, uint16_t port = 0);

// Bound on `host`, and on `port` unless that is 0; null when it cannot be. The address is then where.
vyx_socket_ptr bind_udp(const std::string& host, uint16_t port, vyx_sock_addr_t& address);
vyx_socket_ptr listen_tcp(const std::string& host, uint16_t port, vyx_sock_addr_t& address);

}  // namespace vyx::sim
