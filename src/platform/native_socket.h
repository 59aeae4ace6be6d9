// The system's socket headers and types, for the platform layer's own sources only.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <vector>

#include "platform/socket.h"

namespace vyx::platform {

// int or SOCKET
using NativeSocket = decltype(::socket(0, 0, 0));

inline NativeSocket native(SocketHandle socket) {
    return static_cast<NativeSocket>(socket);
}

inline int native(SocketType type) {
    return type == SocketType::kStream ? SOCK_STREAM : SOCK_DGRAM;
}

int native(AddressFamily family);

// Of no family unless `address` is IPv4 or IPv6.
vyx_sock_addr_t from_native(const sockaddr* address);

// For the system's lists, which also hold null addresses and those of other families.
void append_if_ip(std::vector<vyx_sock_addr_t>& addresses, const sockaddr* address);

// An address for the system to read, or room for it to write one.
struct NativeAddress {
    NativeAddress() = default;
    explicit NativeAddress(const vyx_sock_addr_t& address);

    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }

    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
};

int set_native_option(SocketHandle socket, int level, int name, int value);
void set_socket_error(int code);

// The part of socket_open that differs between systems.
SocketHandle open_native_socket(AddressFamily family, SocketType type, int protocol);

}  // namespace vyx::platform
