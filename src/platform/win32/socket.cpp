#include "platform/socket.h"

#include <atomic>
#include <climits>

#include "platform/native_socket.h"

namespace vyx::platform {
namespace {

static_assert(static_cast<SocketHandle>(INVALID_SOCKET) == kNoHandle);
static_assert(kMaxPolledSockets <= FD_SETSIZE);

// SIO_UDP_CONNRESET and SIO_UDP_NETRESET, which not every SDK declares. While they are on, an ICMP "port
// unreachable" or "time exceeded" for one datagram fails the socket's next receive.
constexpr DWORD kIcmpReports[] = {_WSAIOW(IOC_VENDOR, 12), _WSAIOW(IOC_VENDOR, 15)};

// Windows counts start-ups for the whole process: one clean-up too many would close the host's sockets.
std::atomic<bool> g_started = false;

void ignore_icmp_errors(SOCKET socket) {
    for (DWORD report : kIcmpReports) {
        BOOL on = FALSE;
        DWORD returned = 0;
        WSAIoctl(socket, report, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr);
    }
}

// Urgent data that nobody reads would stay in select's except set, where we look for a failed connect.
void keep_urgent_data_inline(SOCKET socket) {
    const BOOL on = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&on), sizeof on);
}

SocketHandle made_nonblocking(SOCKET created) {
    const auto socket = static_cast<SocketHandle>(created);
    if (socket == kNoHandle || socket_set_nonblocking(socket, true) == 0) return socket;
    socket_close(socket);
    return kNoHandle;
}

int zero_if_would_block() {
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

fd_set native_set(const SocketSet& sockets) {
    fd_set set{};
    for (SocketHandle socket : sockets) set.fd_array[set.fd_count++] = native(socket);
    return set;
}

// Whether a handle has been closed, or never was a socket.
bool is_not_a_socket(SocketHandle socket) {
    int type = 0;
    int length = sizeof type;
    return getsockopt(native(socket), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0 &&
           WSAGetLastError() == WSAENOTSOCK;
}

// Windows fails a whole select when one of its sockets has been closed meanwhile, where poll would only
// mark that one. Those are then the ready ones, as sockets that have failed. False when there are none.
bool keep_only_closed(SocketSet& readable, SocketSet& writable) {
    readable.keep_if(is_not_a_socket);
    writable.keep_if(is_not_a_socket);
    WSASetLastError(WSAENOTSOCK);
    return readable.size() + writable.size() > 0;
}

}  // namespace

int sockets_startup() {
    WSADATA details;
    const int error = WSAStartup(MAKEWORD(2, 2), &details);
    if (error != 0) {
        set_socket_error(error);
        return -1;
    }
    g_started = true;
    return 0;
}

void sockets_cleanup() {
    if (g_started.exchange(false)) WSACleanup();
}

void set_socket_error(int code) {
    WSASetLastError(code);
}

// No SO_REUSEADDR: a listener can rebind at once without it, and with it could take a port that is in use.
SocketHandle open_native_socket(AddressFamily family, SocketType type, int protocol) {
    const SOCKET socket = WSASocketW(native(family), native(type), protocol, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return kNoHandle;
    if (type == SocketType::kDatagram) ignore_icmp_errors(socket);
    if (type == SocketType::kStream) keep_urgent_data_inline(socket);
    return made_nonblocking(socket);
}

SocketHandle socket_accept(SocketHandle listener, vyx_sock_addr_t* peer) {
    NativeAddress from;
    const SOCKET socket = accept(native(listener), from.get(), &from.length);
    if (socket == INVALID_SOCKET) return kNoHandle;
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    if (peer) *peer = from_native(from.get());
    return made_nonblocking(socket);
}

void socket_close(SocketHandle socket) {
    const int error = WSAGetLastError();
    closesocket(native(socket));
    WSASetLastError(error);
}

int socket_connect(SocketHandle socket, const vyx_sock_addr_t& address) {
    NativeAddress peer(address);
    return connect(native(socket), peer.get(), peer.length) == 0 ? 0 : zero_if_would_block();
}

int socket_set_nonblocking(SocketHandle socket, bool on) {
    u_long value = on;
    return ioctlsocket(native(socket), FIONBIO, &value);
}

int socket_send(SocketHandle socket, std::span<const std::span<const uint8_t>> pieces,
                const vyx_sock_addr_t* to) {
    std::array<WSABUF, kMaxSendPieces> buffers{};
    DWORD count = 0;
    for (const auto piece : pieces.first(std::min(pieces.size(), buffers.size()))) {
        buffers[count++] = {static_cast<ULONG>(piece.size()),
                            reinterpret_cast<char*>(const_cast<uint8_t*>(piece.data()))};
    }
    if (count == 0) return 0;  // which Windows would refuse

    NativeAddress peer = to ? NativeAddress(*to) : NativeAddress();
    DWORD sent = 0;
    const int result = WSASendTo(native(socket), buffers.data(), count, &sent, 0, to ? peer.get() : nullptr,
                                 to ? peer.length : 0, nullptr, nullptr);
    return result == 0 ? static_cast<int>(sent) : zero_if_would_block();
}

int socket_receive(SocketHandle socket, std::span<uint8_t> buffer, int flags, vyx_sock_addr_t* from) {
    const auto size = static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX));
    NativeAddress peer;
    const int received = recvfrom(native(socket), reinterpret_cast<char*>(buffer.data()), size, flags,
                                  peer.get(), &peer.length);
    if (received < 0) return zero_if_would_block();
    if (from) *from = from_native(peer.get());
    return received;
}

int socket_receive_pieces(SocketHandle socket, std::span<const std::span<uint8_t>> pieces,
                          vyx_sock_addr_t* from) {
    std::array<WSABUF, kMaxReceivePieces> buffers{};
    DWORD count = 0;
    for (const auto piece : pieces.first(std::min(pieces.size(), buffers.size()))) {
        buffers[count++] = {static_cast<ULONG>(piece.size()), reinterpret_cast<char*>(piece.data())};
    }
    NativeAddress peer;
    DWORD received = 0;
    DWORD flags = 0;
    // A datagram longer than the buffers fails with WSAEMSGSIZE, and its rest is gone.
    if (WSARecvFrom(native(socket), buffers.data(), count, &received, &flags, peer.get(), &peer.length,
                    nullptr, nullptr) != 0) {
        return zero_if_would_block();
    }
    if (from) *from = from_native(peer.get());
    return static_cast<int>(received);
}

int socket_wait(SocketSet& readable, SocketSet& writable, int ms) {
    if (readable.size() + writable.size() == 0) {  // select refuses to wait for nothing
        Sleep(ms < 0 ? INFINITE : ms);
        return 0;
    }
    fd_set can_read = native_set(readable);
    fd_set can_write = native_set(writable);
    fd_set failed = can_write;  // the only place where a connect that failed shows
    timeval limit{ms / 1000, ms % 1000 * 1000};
    if (select(0, &can_read, &can_write, &failed, ms < 0 ? nullptr : &limit) < 0) {
        return WSAGetLastError() == WSAENOTSOCK && keep_only_closed(readable, writable) ? 0 : -1;
    }

    readable.keep_if([&](SocketHandle socket) { return FD_ISSET(native(socket), &can_read); });
    writable.keep_if([&](SocketHandle socket) {
        return FD_ISSET(native(socket), &can_write) || FD_ISSET(native(socket), &failed);
    });
    return 0;
}

}  // namespace vyx::platform
