/*
 * Implements the socket calls that need POSIX or Linux features, giving non-blocking sockets whose
 * calls hide signal interruptions from the caller. Sends and receives gather their pieces into
 * iovecs, go through uninterrupted() and end in bytes_moved(), which turns "would block" into 0.
 * Both receive calls share receive_message(), where a datagram that did not fit becomes an error.
 * Failures are left in errno, so code that runs between a failure and its report must preserve it.
 */
#include "platform/socket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/native_socket.h"

namespace vyx::platform {
namespace {

// Given in the creating call itself, so that no other thread can fork and exec before
// close-on-exec is set.
constexpr int kNewSocketFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;

// Our own threads take no signals, but the application's threads come through here too.
template <class Call>
auto uninterrupted(Call call) {
    auto result = call();
    while (result < 0 && errno == EINTR) result = call();
    return result;
}

// Linux moves less than 2 GiB in one call.
int bytes_moved(ssize_t result) {
    return result < 0 && errno == EAGAIN ? 0 : static_cast<int>(result);
}

// Each retry gets only the time that is left: with 100 ms asked for and a signal after 30, the
// second poll gets 70. Once the time is used up it gets 0, which still looks at the sockets once.
int poll_for(std::span<pollfd> polled, int ms) {
    const uint64_t start = monotonic_ms();
    return uninterrupted([&] {
        const auto waited = static_cast<int64_t>(monotonic_ms() - start);
        const int left = ms < 0 ? -1 : static_cast<int>(std::max<int64_t>(ms - waited, 0));
        return poll(polled.data(), polled.size(), left);
    });
}

int receive_message(SocketHandle socket, std::span<iovec> vectors, int flags, vyx_sock_addr_t* from) {
    NativeAddress peer;
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = vectors.size();
    message.msg_name = peer.get();
    message.msg_namelen = peer.length;
    const ssize_t received = uninterrupted([&] { return recvmsg(native(socket), &message, flags); });
    if (received < 0) return bytes_moved(received);
    // recvmsg counts a cut datagram as a success, so the error has to be set by hand. `from` is
    // then left as it was.
    if (message.msg_flags & MSG_TRUNC) {
        errno = EMSGSIZE;
        return -1;
    }
    if (from) *from = from_native(peer.get());
    return bytes_moved(received);
}

}  // namespace

int sockets_startup() {
    return 0;
}

void sockets_cleanup() {}

void set_socket_error(int code) {
    errno = code;
}

SocketHandle open_native_socket(AddressFamily family, SocketType type, int protocol) {
    const SocketHandle socket = ::socket(native(family), native(type) | kNewSocketFlags, protocol);
    // Not for datagrams: there it would let two sockets share a port.
    if (socket != kNoHandle && type == SocketType::kStream) {
        // Lets a listener bind while old connections on its port are still in TIME_WAIT. The
        // result is ignored, as the socket works without it.
        set_native_option(socket, SOL_SOCKET, SO_REUSEADDR, 1);
    }
    return socket;
}

SocketHandle socket_accept(SocketHandle listener, vyx_sock_addr_t* peer) {
    NativeAddress from;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    const SocketHandle socket =
        uninterrupted([&] { return accept4(native(listener), from.get(), &from.length, kNewSocketFlags); });
    if (socket != kNoHandle && peer) *peer = from_native(from.get());
    return socket;
}

void socket_close(SocketHandle socket) {
    const int error = errno;
    close(native(socket));  // never again after EINTR: the descriptor is gone, and may be someone else's
    errno = error;
}

int socket_connect(SocketHandle socket, const vyx_sock_addr_t& address) {
    NativeAddress peer(address);
    if (connect(native(socket), peer.get(), peer.length) == 0) return 0;
    // In both cases the outcome comes later: wait until the socket is writable, then ask
    // socket_take_error().
    return errno == EINPROGRESS || errno == EINTR ? 0 : -1;  // an interrupted connect carries on
}

int socket_set_nonblocking(SocketHandle socket, bool on) {
    int value = on;
    // FIONBIO reads an int, so the address of the bool would not do.
    return ioctl(native(socket), FIONBIO, &value);
}

int socket_send(SocketHandle socket, std::span<const std::span<const uint8_t>> pieces,
                const vyx_sock_addr_t* to) {
    std::array<iovec, kMaxSendPieces> vectors;
    msghdr message{};
    message.msg_iov = vectors.data();
    // Pieces past the limit are not sent: of 20, the first 16 go out, and the result counts their
    // bytes alone.
    for (const auto piece : pieces.first(std::min(pieces.size(), vectors.size()))) {
        vectors[message.msg_iovlen++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
    }
    // Declared out here because `message` points into it until sendmsg returns.
    std::optional<NativeAddress> peer;
    if (to) {
        message.msg_name = peer.emplace(*to).get();
        message.msg_namelen = peer->length;
    }
    // Without MSG_NOSIGNAL, sending on a stream that the peer has closed would raise SIGPIPE,
    // which by default ends the process.
    return bytes_moved(uninterrupted([&] { return sendmsg(native(socket), &message, MSG_NOSIGNAL); }));
}

int socket_receive(SocketHandle socket, std::span<uint8_t> buffer, int flags, vyx_sock_addr_t* from) {
    iovec vector{buffer.data(), buffer.size()};
    return receive_message(socket, {&vector, 1}, flags, from);
}

int socket_receive_pieces(SocketHandle socket, std::span<const std::span<uint8_t>> pieces,
                          vyx_sock_addr_t* from) {
    std::array<iovec, kMaxReceivePieces> vectors;
    size_t count = 0;
    // Pieces past the limit add no room, so a datagram that would need them counts as too long.
    for (const auto piece : pieces.first(std::min(pieces.size(), vectors.size()))) {
        vectors[count++] = {piece.data(), piece.size()};
    }
    return receive_message(socket, {vectors.data(), count}, 0, from);
}

int socket_wait(SocketSet& readable, SocketSet& writable, int ms) {
    // One entry for each question, so that any event in it, an error or hang-up included, means yes.
    std::array<pollfd, 2 * kMaxPolledSockets> polled;
    size_t count = 0;
    for (SocketHandle socket : readable) polled[count++] = {native(socket), POLLIN, 0};
    for (SocketHandle socket : writable) polled[count++] = {native(socket), POLLOUT, 0};
    if (poll_for({polled.data(), count}, ms) < 0) return -1;

    // `next` runs on through both calls, so they must keep the order in which `polled` was filled.
    // With 3 readable and 2 writable sockets, entries 0 to 2 answer the first call and 3 and 4 the
    // second. After a time-out no entry has an event, and both sets end up empty.
    size_t next = 0;
    const auto has_event = [&](SocketHandle) { return polled[next++].revents != 0; };
    readable.keep_if(has_event);
    writable.keep_if(has_event);
    return 0;
}

}  // namespace vyx::platform
