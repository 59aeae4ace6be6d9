// The socket calls that are the same on every system.
#include "platform/socket.h"

#include "platform/native_socket.h"

namespace vyx::platform {
namespace {

struct NativeOption {
    int level;
    int name;
};

// Anything not named here is taken for the receive buffer, so a new SocketOption needs a case of
// its own.
NativeOption native_option(SocketOption option) {
    if (option == SocketOption::kNoDelay) return {IPPROTO_TCP, TCP_NODELAY};
    if (option == SocketOption::kBroadcast) return {SOL_SOCKET, SO_BROADCAST};
    return {SOL_SOCKET, option == SocketOption::kSendBuffer ? SO_SNDBUF : SO_RCVBUF};
}

int get_native_option(SocketHandle socket, int level, int name, int& value) {
    socklen_t length = sizeof value;
    value = 0;  // Windows writes a single byte for some flags
    return getsockopt(native(socket), level, name, reinterpret_cast<char*>(&value), &length);
}

// `query` is getsockname or getpeername, which share a signature. `length` goes in as the room
// available and comes back as the size written. On failure `address` is left unchanged.
template <class Query>
int query_address(Query query, SocketHandle socket, vyx_sock_addr_t& address) {
    NativeAddress found;
    if (query(native(socket), found.get(), &found.length) != 0) return -1;
    address = from_native(found.get());
    return 0;
}

}  // namespace

int set_native_option(SocketHandle socket, int level, int name, int value) {
    // Windows takes the value as a const char*, while POSIX takes a const void*, which the same
    // cast also suits.
    return setsockopt(native(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

SocketHandle socket_open(AddressFamily family, SocketType type, int protocol) {
    const SocketHandle socket = open_native_socket(family, type, protocol);
    // Has to be set before the bind. It lets an IPv4 socket use the same port beside this one.
    if (socket != kNoHandle && family == AddressFamily::kIpv6) {
        set_native_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    }
    return socket;
}

int socket_bind(SocketHandle socket, const vyx_sock_addr_t& address) {
    NativeAddress local(address);
    return bind(native(socket), local.get(), local.length);
}

int socket_listen(SocketHandle socket, int backlog) {
    return listen(native(socket), backlog);
}

// Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has come up. After
// a refused connect the first call gives 1, with ECONNREFUSED as the last error on POSIX. -1 means
// that the query itself failed.
int socket_take_error(SocketHandle socket) {
    int error;
    if (get_native_option(socket, SOL_SOCKET, SO_ERROR, error) != 0) return -1;
    if (error == 0) return 0;
    // getsockopt hands the pending error over as a value and does not set it as the last error.
    set_socket_error(error);
    return 1;
}

int socket_local_address(SocketHandle socket, vyx_sock_addr_t& address) {
    return query_address(getsockname, socket, address);
}

int socket_peer_address(SocketHandle socket, vyx_sock_addr_t& address) {
    return query_address(getpeername, socket, address);
}

int socket_set_option(SocketHandle socket, SocketOption option, int value) {
    const auto [level, name] = native_option(option);
    return set_native_option(socket, level, name, value);
}

// The value may differ from the one set: Linux doubles buffer sizes, so 65,536 reads back as
// 131,072 if the system's limit allows it.
int socket_get_option(SocketHandle socket, SocketOption option, int& value) {
    const auto [level, name] = native_option(option);
    return get_native_option(socket, level, name, value);
}

}  // namespace vyx::platform
