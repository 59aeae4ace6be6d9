// A UDP socket of the system, for a test to play a peer with by hand.
#pragma once

#include "platform/socket.h"
#include "support/support.h"

namespace vyx::test {

class UdpSocket {
public:
    explicit UdpSocket(vyx_sock_addr_t address = loopback())
        : handle_(platform::socket_open(AddressFamily::kIpv4, SocketType::kDatagram, 0)) {
        EXPECT_NE(handle_, kNoHandle);
        EXPECT_EQ(platform::socket_bind(handle_, address), 0);
        EXPECT_EQ(platform::socket_local_address(handle_, address_), 0);
    }
    ~UdpSocket() { platform::socket_close(handle_); }
    UdpSocket(const UdpSocket&) = delete;

    SocketHandle handle() const { return handle_; }
    const vyx_sock_addr_t& address() const { return address_; }

    void send(ByteView datagram, const vyx_sock_addr_t& to) const {
        const ByteView pieces[] = {datagram};
        EXPECT_EQ(platform::socket_send(handle_, pieces, &to), static_cast<int>(datagram.size()));
    }

    // The next datagram, waited for; empty when none comes.
    Bytes receive(vyx_sock_addr_t* from = nullptr) const {
        platform::SocketSet readable, writable;
        readable.add(handle_);
        if (platform::socket_wait(readable, writable, 20'000) != 0 || readable.size() == 0) return {};
        return take(from);
    }

    // What has arrived, without waiting. Loopback delivers a datagram before its send returns.
    Bytes take(vyx_sock_addr_t* from = nullptr) const {
        Bytes buffer(2048);
        const int size = platform::socket_receive(handle_, buffer, 0, from);
        buffer.resize(size > 0 ? size : 0);
        return buffer;
    }

private:
    SocketHandle handle_;
    vyx_sock_addr_t address_{};
};

}  // namespace vyx::test
