#include "net/socket.h"

#include <algorithm>

namespace vyx {

vyx_socket_ops_t g_socket_ops[kDriverCount];

namespace {

using Ops = vyx_socket_ops_t;

// Null for an unknown driver, as for an empty slot.
template <class Slot>
Slot find_slot(int driver, Slot Ops::*slot) {
    return driver >= 0 && driver < kDriverCount ? g_socket_ops[driver].*slot : nullptr;
}

template <class Slot, class... Args>
int call_slot(Slot Ops::*slot, vyx_socket_t* socket, Args&&... args) {
    const Slot operation = socket ? find_slot(socket->driver, slot) : nullptr;
    return operation ? operation(socket, args...) : -1;
}

vyx_socket_ptr own(vyx_socket_t* socket, int driver) {
    if (socket) socket->driver = driver;
    return vyx_socket_ptr(socket);
}

}  // namespace

vyx_socket_ptr vyx_socket_open(int driver, AddressFamily family, SocketType type, SocketHandle existing) {
    const auto open = find_slot(driver, &Ops::socket);
    return open ? own(open(family, type, 0, existing), driver) : nullptr;
}

vyx_socket_ptr vyx_socket_open_sys(AddressFamily family, SocketType type) {
    return vyx_socket_open(kDriverSys, family, type);
}

vyx_socket_ptr vyx_socket_accept(vyx_socket_t* listener, vyx_sock_addr_t* peer) {
    const auto accept = listener ? find_slot(listener->driver, &Ops::accept) : nullptr;
    return accept ? own(accept(listener, peer), listener->driver) : nullptr;
}

int vyx_socket_close(vyx_socket_t* socket) {
    return call_slot(&Ops::close, socket);
}

int vyx_socket_bind(vyx_socket_t* socket, const vyx_sock_addr_t& address) {
    return call_slot(&Ops::bind, socket, address);
}

int vyx_socket_listen(vyx_socket_t* socket, int backlog) {
    return call_slot(&Ops::listen, socket, backlog);
}

int vyx_socket_connect(vyx_socket_t* socket, const vyx_sock_addr_t& address) {
    return call_slot(&Ops::connect, socket, address);
}

int vyx_socket_connect_async(vyx_socket_t* socket, const vyx_sock_addr_t& address) {
    return call_slot(&Ops::connect_async, socket, address);
}

int vyx_socket_has_error(vyx_socket_t* socket) {
    return call_slot(&Ops::has_error, socket);
}

int vyx_socket_wait_connect(vyx_socket_t* socket, int ms) {
    return call_slot(&Ops::wait_connect, socket, ms);
}

int vyx_socket_poll(vyx_socket_t* socket, bool* readable, bool* writable, int ms) {
    return call_slot(&Ops::poll, socket, readable, writable, ms);
}

int vyx_socket_pollv(std::span<vyx_socket_poll_item_t> items, int ms) {
    if (items.empty()) return -1;
    const int driver = items.front().socket.driver;
    const bool mixed = std::ranges::any_of(items, [&](auto& item) { return item.socket.driver != driver; });
    const auto pollv = find_slot(driver, &Ops::pollv);
    return pollv && !mixed ? pollv(items, ms) : -1;
}

int vyx_socket_send(vyx_socket_t* socket, ByteView data, int ms) {
    return call_slot(&Ops::send, socket, data, ms);
}

int vyx_socket_recv(vyx_socket_t* socket, ByteSpan buffer, int ms, int flags) {
    return call_slot(&Ops::recv, socket, buffer, ms, flags);
}

int vyx_socket_send2(vyx_socket_t* socket, std::span<const vyx_socket_iov_t> pieces) {
    return call_slot(&Ops::send2, socket, pieces);
}

int vyx_socket_sendto(vyx_socket_t* socket, ByteView data, const vyx_sock_addr_t& to, int ms) {
    return call_slot(&Ops::sendto, socket, data, to, ms);
}

int vyx_socket_recvfrom(vyx_socket_t* socket, ByteSpan buffer, vyx_sock_addr_t& from, int ms) {
    return call_slot(&Ops::recvfrom, socket, buffer, from, ms);
}

int vyx_socket_set_send_buf(vyx_socket_t* socket, int bytes) {
    return call_slot(&Ops::set_send_buf, socket, bytes);
}

int vyx_socket_get_send_buf(vyx_socket_t* socket, int& bytes) {
    return call_slot(&Ops::get_send_buf, socket, bytes);
}

int vyx_socket_set_recv_buf(vyx_socket_t* socket, int bytes) {
    return call_slot(&Ops::set_recv_buf, socket, bytes);
}

int vyx_socket_get_recv_buf(vyx_socket_t* socket, int& bytes) {
    return call_slot(&Ops::get_recv_buf, socket, bytes);
}

int vyx_socket_set_nonblock(vyx_socket_t* socket, bool on) {
    return call_slot(&Ops::set_nonblock, socket, on);
}

int vyx_socket_getsockname(vyx_socket_t* socket, vyx_sock_addr_t& address) {
    return call_slot(&Ops::getsockname, socket, address);
}

int vyx_socket_getpeername(vyx_socket_t* socket, vyx_sock_addr_t& address) {
    return call_slot(&Ops::getpeername, socket, address);
}

int vyx_socket_set_nodelay(vyx_socket_t* socket) {
    return call_slot(&Ops::set_nodelay, socket, true);
}

SocketHandle vyx_sys_socket_fd(const vyx_socket_t* socket) {
    return socket && socket->driver == kDriverSys ? socket->handle : kNoHandle;
}

int vyx_sockaddr_host_cmp(const vyx_sock_addr_t& address, std::string_view host) {
    const std::string text = platform::host_text(address);
    if (text.empty() || text < host) return -1;
    return text == host ? 0 : 1;
}

}  // namespace vyx
