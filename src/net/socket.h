// Sockets. Each names its driver, and every operation goes through that driver's table, so the layers
// above use reliable UDP exactly as they use TCP. Every socket is non-blocking.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kernel/bytes.h"
#include "kernel/owned.h"
#include "platform/address.h"
#include "platform/socket.h"

namespace vyx {

constexpr int kDriverSys = 0;  // the system's sockets
constexpr int kDriverUdt = 1;  // reliable UDP
constexpr int kDriverCount = 2;

struct vyx_socket_t {
    int driver = kDriverSys;
    SocketHandle handle = kNoHandle;
};

// Closes the handle and frees the object. 0, or -1 for a null socket or one without a driver.
int vyx_socket_close(vyx_socket_t* socket);
using vyx_socket_ptr = Owned<vyx_socket_t, vyx_socket_close>;

// The flags ask for a condition, and come back saying whether it holds. The socket is a copy, so that
// another thread may close it during the wait.
struct vyx_socket_poll_item_t {
    vyx_socket_t socket;
    bool read = false;
    bool write = false;
};

using vyx_socket_iov_t = ByteView;

// One driver. A slot that it has no use for is null. Unless said otherwise a slot returns 0 or -1.
//
// A slot that moves bytes and takes `ms` tries once, waits up to `ms` (negative: without limit) and
// tries once more. It returns the bytes moved, 0 when nothing moved, or -1.
struct vyx_socket_ops_t {
    int (*startup)(int flag);
    void (*cleanup)();
    // Adopts `existing` unless that is kNoHandle. Null on failure.
    vyx_socket_t* (*socket)(AddressFamily family, SocketType type, int protocol, SocketHandle existing);
    int (*close)(vyx_socket_t* socket);
    int (*bind)(vyx_socket_t* socket, const vyx_sock_addr_t& address);
    int (*listen)(vyx_socket_t* socket, int backlog);
    vyx_socket_t* (*accept)(vyx_socket_t* socket, vyx_sock_addr_t* peer);
    int (*connect)(vyx_socket_t* socket, const vyx_sock_addr_t& address);
    int (*connect_async)(vyx_socket_t* socket, const vyx_sock_addr_t& address);
    // 1 when an error is pending.
    int (*has_error)(vyx_socket_t* socket);
    // 1 connected, 0 not yet, -1 failed.
    int (*wait_connect)(vyx_socket_t* socket, int ms);
    // Both return the number of conditions that hold, 0 after `ms`, or -1. A null flag is not asked for.
    int (*poll)(vyx_socket_t* socket, bool* readable, bool* writable, int ms);
    int (*pollv)(std::span<vyx_socket_poll_item_t> items, int ms);
    int (*send)(vyx_socket_t* socket, ByteView data, int ms);
    // 0 also when the peer has closed the connection.
    int (*recv)(vyx_socket_t* socket, ByteSpan buffer, int ms, int flags);
    // For streams. Never waits: the bytes taken, possibly 0, or -1.
    int (*send2)(vyx_socket_t* socket, std::span<const vyx_socket_iov_t> pieces);
    void (*reserved)();
    int (*sendto)(vyx_socket_t* socket, ByteView data, const vyx_sock_addr_t& to, int ms);
    // -1 also for a datagram longer than the buffer, which is dropped.
    int (*recvfrom)(vyx_socket_t* socket, ByteSpan buffer, vyx_sock_addr_t& from, int ms);
    int (*set_send_buf)(vyx_socket_t* socket, int bytes);
    int (*get_send_buf)(vyx_socket_t* socket, int& bytes);
    int (*set_recv_buf)(vyx_socket_t* socket, int bytes);
    int (*get_recv_buf)(vyx_socket_t* socket, int& bytes);
    int (*set_nonblock)(vyx_socket_t* socket, bool on);
    int (*getsockname)(vyx_socket_t* socket, vyx_sock_addr_t& address);
    int (*getpeername)(vyx_socket_t* socket, vyx_sock_addr_t& address);
    int (*set_nodelay)(vyx_socket_t* socket, bool on);
};

// Written by vyx_net_init, and read without a lock afterwards.
extern vyx_socket_ops_t g_socket_ops[kDriverCount];

// Starts the drivers and the resolver, or counts one more user of them once they run. 0, or the failing
// step's result, which counts no user.
int vyx_net_init();
// Counts one user less; the last one stops the drivers' and the resolver's threads and forgets the
// resolver's cache, so that a host that unloads the kit keeps no thread of it. The driver table stays
// filled. The last user has closed its sockets: a reliable-UDP socket still open is closed here.
// Harmless without a user.
void vyx_net_release();
// As the last release, whatever users are left: for the end of a program whose users are never all
// released, as a test program's simulated devices are not.
void vyx_net_stop();

// Null on failure, or when the driver is not there.
vyx_socket_ptr vyx_socket_open(int driver, AddressFamily family, SocketType type,
                               SocketHandle existing = kNoHandle);
vyx_socket_ptr vyx_socket_open_sys(AddressFamily family, SocketType type);
vyx_socket_ptr vyx_socket_accept(vyx_socket_t* listener, vyx_sock_addr_t* peer = nullptr);

// Each calls the slot of its name, and returns -1 for a null socket, an unknown driver or an empty slot.
int vyx_socket_bind(vyx_socket_t* socket, const vyx_sock_addr_t& address);
int vyx_socket_listen(vyx_socket_t* socket, int backlog);
int vyx_socket_connect(vyx_socket_t* socket, const vyx_sock_addr_t& address);
int vyx_socket_connect_async(vyx_socket_t* socket, const vyx_sock_addr_t& address);
int vyx_socket_has_error(vyx_socket_t* socket);
int vyx_socket_wait_connect(vyx_socket_t* socket, int ms);
int vyx_socket_poll(vyx_socket_t* socket, bool* readable, bool* writable, int ms);
int vyx_socket_pollv(std::span<vyx_socket_poll_item_t> items, int ms);  // -1 also for mixed drivers
int vyx_socket_send(vyx_socket_t* socket, ByteView data, int ms);
int vyx_socket_recv(vyx_socket_t* socket, ByteSpan buffer, int ms, int flags = 0);
int vyx_socket_send2(vyx_socket_t* socket, std::span<const vyx_socket_iov_t> pieces);
int vyx_socket_sendto(vyx_socket_t* socket, ByteView data, const vyx_sock_addr_t& to, int ms);
int vyx_socket_recvfrom(vyx_socket_t* socket, ByteSpan buffer, vyx_sock_addr_t& from, int ms);
int vyx_socket_set_send_buf(vyx_socket_t* socket, int bytes);
int vyx_socket_get_send_buf(vyx_socket_t* socket, int& bytes);
int vyx_socket_set_recv_buf(vyx_socket_t* socket, int bytes);
int vyx_socket_get_recv_buf(vyx_socket_t* socket, int& bytes);
int vyx_socket_set_nonblock(vyx_socket_t* socket, bool on);
int vyx_socket_getsockname(vyx_socket_t* socket, vyx_sock_addr_t& address);
int vyx_socket_getpeername(vyx_socket_t* socket, vyx_sock_addr_t& address);
int vyx_socket_set_nodelay(vyx_socket_t* socket);

// The system's handle; kNoHandle for a socket of another driver.
SocketHandle vyx_sys_socket_fd(const vyx_socket_t* socket);

// Compares the address's numeric host with `host`: 0 when equal, else -1 or 1.
int vyx_sockaddr_host_cmp(const vyx_sock_addr_t& address, std::string_view host);

}  // namespace vyx
