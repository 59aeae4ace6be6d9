// The system's sockets, made to behave alike everywhere.
//
// Unless said otherwise a function returns 0, or -1 with the reason in last_error(). None raises a signal
// or is cut short by one, and only socket_wait waits.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/address.h"

namespace vyx {

using SocketHandle = intptr_t;
constexpr SocketHandle kNoHandle = -1;

enum class SocketType { kStream = 1, kDatagram = 2 };

// What one of Windows' select sets holds.
constexpr size_t kMaxPolledSockets = 64;

namespace platform {

// Cleaning up without a successful start does nothing.
int sockets_startup();
void sockets_cleanup();

// Both give a non-blocking socket that the host's child processes do not inherit, or kNoHandle. An IPv6
// socket carries IPv6 only, and a listener can take over the port of one that has just closed.
SocketHandle socket_open(AddressFamily family, SocketType type, int protocol);
SocketHandle socket_accept(SocketHandle listener, vyx_sock_addr_t* peer);

// Leaves last_error() alone: a socket is often closed between a failure and its log line.
void socket_close(SocketHandle socket);

int socket_bind(SocketHandle socket, const vyx_sock_addr_t& address);
int socket_listen(SocketHandle socket, int backlog);

// 0 also while the connection is under way. The socket turns writable once that has ended, well or badly.
int socket_connect(SocketHandle socket, const vyx_sock_addr_t& address);

// 1 when an error was pending, which thereby becomes last_error(); 0 when none was.
int socket_take_error(SocketHandle socket);

int socket_local_address(SocketHandle socket, vyx_sock_addr_t& address);
int socket_peer_address(SocketHandle socket, vyx_sock_addr_t& address);

enum class SocketOption { kSendBuffer, kReceiveBuffer, kNoDelay, kBroadcast };

int socket_set_option(SocketHandle socket, SocketOption option, int value);
int socket_get_option(SocketHandle socket, SocketOption option, int& value);
int socket_set_nonblocking(SocketHandle socket, bool on);

// The most pieces that one send looks at: few enough for the stack, and more than any message has.
constexpr size_t kMaxSendPieces = 16;

// Both return the bytes moved, 0 when the call would have to wait, or -1. The address may be null.
int socket_send(SocketHandle socket, std::span<const std::span<const uint8_t>> pieces,
                const vyx_sock_addr_t* to);
// 0 also at the end of a stream. A datagram longer than `buffer` is dropped and gives -1.
int socket_receive(SocketHandle socket, std::span<uint8_t> buffer, int flags, vyx_sock_addr_t* from);

// The most pieces that one scattered receive fills.
constexpr size_t kMaxReceivePieces = 8;

// Receives one datagram into `pieces`, filling each before the next: its size, 0 when none is waiting
// (or it was empty), or -1. A datagram longer than the pieces together is dropped and gives -1.
int socket_receive_pieces(SocketHandle socket, std::span<const std::span<uint8_t>> pieces,
                          vyx_sock_addr_t* from);

class SocketSet {
public:
    // A socket enters once, and not at all when the set is full.
    void add(SocketHandle socket) {
        if (size_ < sockets_.size() && !contains(socket)) sockets_[size_++] = socket;
    }

    template <class Predicate>
    void keep_if(Predicate keep) {
        size_t kept = 0;
        for (SocketHandle socket : *this) {
            if (keep(socket)) sockets_[kept++] = socket;
        }
        size_ = kept;
    }

    bool contains(SocketHandle socket) const { return std::find(begin(), end(), socket) != end(); }
    size_t size() const { return size_; }
    const SocketHandle* begin() const { return sockets_.data(); }
    const SocketHandle* end() const { return sockets_.data() + size_; }

private:
    std::array<SocketHandle, kMaxPolledSockets> sockets_;
    size_t size_ = 0;
};

// Waits up to `ms` (negative: without limit) for a socket to be ready, and on success leaves in each set
// only those that are. A socket that has failed is ready: the next call on it tells how.
int socket_wait(SocketSet& readable, SocketSet& writable, int ms);

}  // namespace platform
}  // namespace vyx
