#include "net/sys_driver.h"

#include <new>

#include "platform/socket.h"
#include "platform/thread.h"

namespace vyx {
namespace {

using platform::SocketOption;

int _vyx_sys_startup(int /*flag*/) {
    return platform::sockets_startup();
}

// Takes over a handle that was just made, or closes it when there is no memory.
vyx_socket_t* wrap_new_handle(SocketHandle handle) {
    if (handle == kNoHandle) return nullptr;
    auto* socket = new (std::nothrow) vyx_socket_t{kDriverSys, handle};
    if (!socket) platform::socket_close(handle);
    return socket;
}

vyx_socket_t* _vyx_sys_socket(AddressFamily family, SocketType type, int protocol, SocketHandle existing) {
    if (existing == kNoHandle) return wrap_new_handle(platform::socket_open(family, type, protocol));
    if (platform::socket_set_nonblocking(existing, true) != 0) return nullptr;
    return new (std::nothrow) vyx_socket_t{kDriverSys, existing};
}

int _vyx_sys_close(vyx_socket_t* socket) {
    if (socket->handle != kNoHandle) platform::socket_close(socket->handle);
    delete socket;
    return 0;
}

vyx_socket_t* _vyx_sys_accept(vyx_socket_t* socket, vyx_sock_addr_t* peer) {
    return wrap_new_handle(platform::socket_accept(socket->handle, peer));
}

int _vyx_sys_pollv(std::span<vyx_socket_poll_item_t> items, int ms) {
    platform::SocketSet readable;
    platform::SocketSet writable;
    for (const auto& item : items) {
        if (item.read) readable.add(item.socket.handle);
        if (item.write) writable.add(item.socket.handle);
    }
    if (platform::socket_wait(readable, writable, ms) != 0) return -1;
    for (auto& item : items) {
        item.read = item.read && readable.contains(item.socket.handle);
        item.write = item.write && writable.contains(item.socket.handle);
    }
    return static_cast<int>(readable.size() + writable.size());
}

int _vyx_sys_poll(vyx_socket_t* socket, bool* readable, bool* writable, int ms) {
    vyx_socket_poll_item_t item{*socket, readable != nullptr, writable != nullptr};
    const int ready = _vyx_sys_pollv({&item, 1}, ms);
    if (readable) *readable = ready > 0 && item.read;
    if (writable) *writable = ready > 0 && item.write;
    return ready;
}

int wait_readable(vyx_socket_t* socket, int ms) {
    bool readable;
    return _vyx_sys_poll(socket, &readable, nullptr, ms);
}

int wait_writable(vyx_socket_t* socket, int ms) {
    bool writable;
    return _vyx_sys_poll(socket, nullptr, &writable, ms);
}

int _vyx_sys_wait_connect(vyx_socket_t* socket, int ms) {
    const int ready = wait_writable(socket, ms);
    if (ready < 1) return ready;
    if (platform::socket_take_error(socket->handle) != 0) return -1;
    // An error can be read only once. After that, what gives a failed socket away is that it has no peer.
    vyx_sock_addr_t peer;
    return platform::socket_peer_address(socket->handle, peer) == 0 ? 1 : -1;
}

// Waits in a poll and not in the system's connect, which a signal would cut short.
int _vyx_sys_connect(vyx_socket_t* socket, const vyx_sock_addr_t& address) {
    if (platform::socket_connect(socket->handle, address) != 0) return -1;
    return _vyx_sys_wait_connect(socket, platform::kWaitForever) == 1 ? 0 : -1;
}

// One try, one wait, one more try.
template <auto Wait, class Transfer>
int with_retry(vyx_socket_t* socket, int ms, Transfer transfer) {
    const int moved = transfer();
    if (moved != 0 || ms == 0) return moved;
    const int ready = Wait(socket, ms);
    return ready < 1 ? ready : transfer();
}

int _vyx_sys_send(vyx_socket_t* socket, ByteView data, int ms) {
    return with_retry<wait_writable>(socket, ms, [&] {
        return platform::socket_send(socket->handle, {&data, 1}, nullptr);
    });
}

int _vyx_sys_sendto(vyx_socket_t* socket, ByteView data, const vyx_sock_addr_t& to, int ms) {
    return with_retry<wait_writable>(socket, ms, [&] {
        return platform::socket_send(socket->handle, {&data, 1}, &to);
    });
}

int _vyx_sys_send2(vyx_socket_t* socket, std::span<const vyx_socket_iov_t> pieces) {
    return platform::socket_send(socket->handle, pieces, nullptr);
}

int _vyx_sys_recv(vyx_socket_t* socket, ByteSpan buffer, int ms, int flags) {
    return with_retry<wait_readable>(
        socket, ms, [&] { return platform::socket_receive(socket->handle, buffer, flags, nullptr); });
}

int _vyx_sys_recvfrom(vyx_socket_t* socket, ByteSpan buffer, vyx_sock_addr_t& from, int ms) {
    return with_retry<wait_readable>(
        socket, ms, [&] { return platform::socket_receive(socket->handle, buffer, 0, &from); });
}

// A slot that is just the platform's call on the socket's handle. The slot's type supplies `Args`.
template <auto Call, class... Args>
int on_handle(vyx_socket_t* socket, Args... args) {
    return Call(socket->handle, args...);
}

template <SocketOption kOption, class Value>
int set_option(vyx_socket_t* socket, Value value) {
    return platform::socket_set_option(socket->handle, kOption, value);
}

template <SocketOption kOption>
int get_option(vyx_socket_t* socket, int& value) {
    return platform::socket_get_option(socket->handle, kOption, value);
}

}  // namespace

void vyx_sys_fill_socket_ops(vyx_socket_ops_t& ops) {
    ops = {
        .startup = _vyx_sys_startup,
        .cleanup = platform::sockets_cleanup,
        .socket = _vyx_sys_socket,
        .close = _vyx_sys_close,
        .bind = on_handle<platform::socket_bind>,
        .listen = on_handle<platform::socket_listen>,
        .accept = _vyx_sys_accept,
        .connect = _vyx_sys_connect,
        .connect_async = on_handle<platform::socket_connect>,
        .has_error = on_handle<platform::socket_take_error>,
        .wait_connect = _vyx_sys_wait_connect,
        .poll = _vyx_sys_poll,
        .pollv = _vyx_sys_pollv,
        .send = _vyx_sys_send,
        .recv = _vyx_sys_recv,
        .send2 = _vyx_sys_send2,
        .sendto = _vyx_sys_sendto,
        .recvfrom = _vyx_sys_recvfrom,
        .set_send_buf = set_option<SocketOption::kSendBuffer>,
        .get_send_buf = get_option<SocketOption::kSendBuffer>,
        .set_recv_buf = set_option<SocketOption::kReceiveBuffer>,
        .get_recv_buf = get_option<SocketOption::kReceiveBuffer>,
        .set_nonblock = on_handle<platform::socket_set_nonblocking>,
        .getsockname = on_handle<platform::socket_local_address>,
        .getpeername = on_handle<platform::socket_peer_address>,
        .set_nodelay = set_option<SocketOption::kNoDelay>,
    };
}

}  // namespace vyx
