// A link on the loopback host between one client and a UDP server, for reliable UDP to cross: each
// datagram, either way, may be dropped, sent twice, or held back by a delay that also reorders it
// behind later ones, each choice drawn from a seed.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/support.h"

namespace vyx::test {

struct LinkFaults {
    // Percentages.
    int drop = 0;
    int duplicate = 0;
    int reorder = 0;
    // Every datagram's delay is `delay_us` and up to `jitter_us` more; a reordered one's is
    // `reorder_delay_us` longer.
    int delay_us = 0;
    int jitter_us = 0;
    int reorder_delay_us = 0;
};

class UdpForwarder {
public:
    UdpForwarder(const vyx_sock_addr_t& server, const LinkFaults& faults, uint32_t seed)
        : faults_(faults), random_(seed), server_(server), thread_([this] { run(); }) {}
    ~UdpForwarder() {
        running_ = false;
        thread_.join();
        platform::socket_close(near_);
        platform::socket_close(far_);
    }
    UdpForwarder(const UdpForwarder&) = delete;

    // Where the client sends, and where the server sees it come from.
    vyx_sock_addr_t address() const { return local(near_); }
    vyx_sock_addr_t far_address() const { return local(far_); }
    // From now on nothing gets through, either way.
    void fall_silent() { silent_ = true; }

private:
    using Clock = std::chrono::steady_clock;

    struct Held {
        Clock::time_point due;
        SocketHandle via;
        vyx_sock_addr_t to;
        std::vector<uint8_t> bytes;
    };

    static SocketHandle bound() {
        const SocketHandle s = platform::socket_open(AddressFamily::kIpv4, SocketType::kDatagram, 0);
        EXPECT_NE(s, kNoHandle);
        EXPECT_EQ(platform::socket_bind(s, loopback(0)), 0);
        platform::socket_set_nonblocking(s, true);
        return s;
    }
    static vyx_sock_addr_t local(SocketHandle s) {
        vyx_sock_addr_t address;
        EXPECT_EQ(platform::socket_local_address(s, address), 0);
        return address;
    }

    void take(SocketHandle via, const vyx_sock_addr_t& to, std::span<const uint8_t> bytes) {
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<int> jitter(0, faults_.jitter_us);
        if (silent_ || percent(random_) < faults_.drop) return;
        const int copies = percent(random_) < faults_.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            int delay = faults_.delay_us + jitter(random_);
            if (percent(random_) < faults_.reorder) delay += faults_.reorder_delay_us;
            held_.push_back(
                {Clock::now() + std::chrono::microseconds(delay), via, to, {bytes.begin(), bytes.end()}});
        }
    }

    void release_due() {
        const auto now = Clock::now();
        std::erase_if(held_, [&](const Held& h) {
            if (h.due > now) return false;
            const std::span<const uint8_t> piece(h.bytes);
            platform::socket_send(h.via, std::span(&piece, 1), &h.to);
            return true;
        });
    }

    void run() {
        std::vector<uint8_t> buffer(65536);
        while (running_) {
            platform::SocketSet readable;
            platform::SocketSet writable;
            readable.add(near_);
            readable.add(far_);
            platform::socket_wait(readable, writable, 1);
            vyx_sock_addr_t from;
            for (int n; (n = platform::socket_receive(near_, buffer, 0, &from)) > 0;) {
                client_ = from;
                take(far_, server_, std::span(buffer).first(static_cast<size_t>(n)));
            }
            for (int n; (n = platform::socket_receive(far_, buffer, 0, &from)) > 0;) {
                if (client_) take(near_, *client_, std::span(buffer).first(static_cast<size_t>(n)));
            }
            release_due();
        }
    }

    const LinkFaults faults_;
    std::mt19937 random_;
    const vyx_sock_addr_t server_;
    std::optional<vyx_sock_addr_t> client_;
    const SocketHandle near_ = bound();
    const SocketHandle far_ = bound();
    std::vector<Held> held_;
    std::atomic<bool> running_ = true;
    std::atomic<bool> silent_ = false;
    std::thread thread_;
};

}  // namespace vyx::test
