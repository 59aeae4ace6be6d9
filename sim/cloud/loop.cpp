#include "sim/cloud/loop.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "kernel/clock.h"
#include "net/resolver.h"

namespace vyx::sim {
namespace {

// Short enough that a time-out of the cloud fires close to its time, long enough to leave the processor
// alone while nothing happens.
constexpr int kPollMs = 5;
// A stream that takes no bytes for this long is given up.
constexpr uint64_t kSendLimitMs = 1000;

}  // namespace

void Loop::start(std::function<void()> tick) {
    tick_ = std::move(tick);
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void Loop::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void Loop::watch(const vyx_socket_t* socket, Handler on_readable) {
    watched_[socket->handle] = {*socket, std::move(on_readable)};
}

void Loop::forget(const vyx_socket_t* socket) {
    watched_.erase(socket->handle);
}

void Loop::run() {
    std::vector<vyx_socket_poll_item_t> items;
    while (running_) {
        items.clear();
        {
            const std::lock_guard guard(lock_);
            for (const auto& [handle, entry] : watched_) items.push_back({entry.first, true, false});
        }
        // The system waits on so many sockets at once; beyond that they are asked in turns, without a wait.
        bool ready = false;
        for (size_t first = 0; first < items.size(); first += kMaxPolledSockets) {
            const size_t count = std::min(items.size() - first, kMaxPolledSockets);
            const int wait = items.size() <= kMaxPolledSockets ? kPollMs : 0;
            ready = vyx_socket_pollv(std::span(items).subspan(first, count), wait) > 0 || ready;
        }
        if (items.empty() || (!ready && items.size() > kMaxPolledSockets)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(items.empty() ? kPollMs : 1));
        }
        const std::lock_guard guard(lock_);
        for (const auto& item : items) {
            if (!item.read) continue;
            const auto found = watched_.find(item.socket.handle);
            if (found == watched_.end()) continue;
            const Handler handler = found->second.second;  // a copy: the handler may forget its socket
            handler();
        }
        if (tick_) tick_();
    }
}

bool send_all(vyx_socket_t* socket, ByteView data) {
    const uint64_t start = vyx_get_tick_ms();
    while (!data.empty()) {
        const int sent = vyx_socket_send(socket, data, 10);
        if (sent < 0) return false;
        data = data.subspan(static_cast<size_t>(sent));
        // Measured on the kernel's clock, which a test may move: it only ends a stuck peer sooner.
        if (sent == 0 && vyx_get_tick_ms() - start > kSendLimitMs) return false;
    }
    return true;
}

vyx_sock_addr_t loopback_address(const std::string& host, uint16_t port) {
    vyx_sock_addr_t address;
    if (vyx_resol_parse_ip(address, host, port) != 0) throw std::invalid_argument("not an address: " + host);
    return address;
}

vyx_socket_ptr bind_udp(const std::string& host, uint16_t port, vyx_sock_addr_t& address) {
    if (vyx_net_init() != 0) return nullptr;
    address = loopback_address(host, port);
    vyx_socket_ptr socket = vyx_socket_open_sys(address.family, SocketType::kDatagram);
    if (!socket || vyx_socket_bind(socket.get(), address) != 0 ||
        vyx_socket_getsockname(socket.get(), address) != 0) {
        return nullptr;
    }
    return socket;
}

vyx_socket_ptr listen_tcp(const std::string& host, uint16_t port, vyx_sock_addr_t& address) {
    if (vyx_net_init() != 0) return nullptr;
    address = loopback_address(host, port);
    vyx_socket_ptr socket = vyx_socket_open_sys(address.family, SocketType::kStream);
    if (!socket || vyx_socket_bind(socket.get(), address) != 0 || vyx_socket_listen(socket.get(), 128) != 0 ||
        vyx_socket_getsockname(socket.get(), address) != 0) {
        return nullptr;
    }
    return socket;
}

}  // namespace vyx::sim
