#include "net/loopback.h"

#include <stdexcept>

#include "kernel/clock.h"
#include "net/resolver.h"

namespace vyx::test {
namespace {

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("loopback: cannot ") + what);
}

}  // namespace

vyx_sock_addr_t address(std::string_view literal, uint16_t port) {
    vyx_sock_addr_t result;
    require(vyx_resol_parse_ip(result, literal, port) == 0, "parse");
    return result;
}

vyx_sock_addr_t local_address(const vyx_socket_ptr& socket) {
    vyx_sock_addr_t result;
    require(vyx_socket_getsockname(socket.get(), result) == 0, "get the local address");
    return result;
}

bool has_ipv6_loopback() {
    const auto socket = vyx_socket_open_sys(AddressFamily::kIpv6, SocketType::kDatagram);
    return vyx_socket_bind(socket.get(), address("::1")) == 0;
}

vyx_socket_ptr bound(SocketType type, std::string_view literal) {
    auto socket = vyx_socket_open_sys(address(literal).family, type);
    require(vyx_socket_bind(socket.get(), address(literal)) == 0, "bind");
    return socket;
}

vyx_socket_ptr listening(std::string_view literal, int backlog) {
    auto socket = bound(SocketType::kStream, literal);
    require(vyx_socket_listen(socket.get(), backlog) == 0, "listen");
    return socket;
}

vyx_socket_ptr connected_to(const vyx_socket_ptr& listener) {
    auto socket = vyx_socket_open_sys(local_address(listener).family, SocketType::kStream);
    require(vyx_socket_connect(socket.get(), local_address(listener)) == 0, "connect");
    return socket;
}

void wait_readable(const vyx_socket_ptr& socket) {
    bool readable;
    require(vyx_socket_poll(socket.get(), &readable, nullptr, kNoLimit) == 1 && readable, "poll");
}

vyx_socket_ptr accept_next(const vyx_socket_ptr& listener) {
    wait_readable(listener);
    auto socket = vyx_socket_accept(listener.get());
    require(socket != nullptr, "accept");
    return socket;
}

std::string read_available(const vyx_socket_ptr& socket) {
    std::string text;
    std::array<uint8_t, 16'384> buffer;
    for (int count; (count = vyx_socket_recv(socket.get(), buffer, 0)) > 0;) {
        text += as_text(ByteView(buffer).first(count));
    }
    return text;
}

void ExchangeTest::SetUp() {
    NetTest::SetUp();
    listener = listening();
}

bool ExchangeTest::run_until(const std::function<bool()>& condition) {
    return eventually([&] {
        vyx_serv_run_pass(*serv, 0);
        return condition();
    });
}

void ExchangeTest::accept_client() {
    server = accept_next(listener);
    vyx_socket_set_nodelay(server.get());
}

std::string ExchangeTest::read_request(size_t size) {
    std::string request;
    require(run_until([&] { return (request += read_available(server)).size() >= size; }),
            "read the request");
    return request;
}

void ExchangeTest::answer(std::string_view bytes) {
    while (!bytes.empty()) {
        const int sent = vyx_socket_send(server.get(), as_bytes(bytes), 0);
        require(sent >= 0, "send the answer");
        bytes.remove_prefix(sent);
        require(eventually([&] { return vyx_serv_run_pass(*serv, 0) != 0; }), "wake the client");
    }
}

void ExchangeTest::pass_after(int64_t ms) {
    vyx_clock_shift(ms);
    vyx_serv_run_pass(*serv, 0);
}

}  // namespace vyx::test
