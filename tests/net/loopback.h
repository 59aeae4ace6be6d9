// Real sockets on the loopback interface. The helpers throw when the system will not play along.
#pragma once

#include <string>

#include "net/serv.h"
#include "net/socket.h"
#include "support/network.h"
#include "support/support.h"

namespace vyx::test {

constexpr int kNoLimit = -1;

vyx_sock_addr_t address(std::string_view literal, uint16_t port = 0);
vyx_sock_addr_t local_address(const vyx_socket_ptr& socket);

bool has_ipv6_loopback();

// On a port of the system's choosing. A bound stream socket that does not listen refuses connections.
vyx_socket_ptr bound(SocketType type, std::string_view literal = "127.0.0.1");
vyx_socket_ptr listening(std::string_view literal = "127.0.0.1", int backlog = 8);
vyx_socket_ptr connected_to(const vyx_socket_ptr& listener);

// Both wait.
void wait_readable(const vyx_socket_ptr& socket);
vyx_socket_ptr accept_next(const vyx_socket_ptr& listener);

// Whatever has arrived, without waiting.
std::string read_available(const vyx_socket_ptr& socket);

class NetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(hold_network(), 0); }
};

// The test plays the server by hand, between the passes that drive the client.
class ExchangeTest : public NetTest {
protected:
    void SetUp() override;

    // Each runs passes for as long as it takes.
    [[nodiscard]] bool run_until(const std::function<bool()>& condition);
    void accept_client();
    std::string read_request(size_t size);
    void answer(std::string_view bytes);  // returns once the client has been woken by them

    // Moves the clock and runs a pass.
    void pass_after(int64_t ms);

    vyx_serv_ptr serv = vyx_serv_create(false);
    vyx_socket_ptr listener;
    vyx_socket_ptr server;
};

}  // namespace vyx::test
