#include "net/udt_driver.h"

#include <algorithm>
#include <array>
#include <new>

#include "kernel/clock.h"
#include "kernel/thread.h"
#include "platform/thread.h"
#include "udt/api.h"
#include "udt/hooks.h"

namespace vyx {

std::atomic<int> udt_mss = 1200;

namespace {

using VYX_UDT::UDTSOCKET;

constexpr UDTSOCKET kNoSocket = VYX_UDT::INVALID_UDTSOCK;
// The library's code for a non-blocking send that found no room: no error here, just 0 bytes.
constexpr int kWouldBlockSend = 6001;
// A gathering send takes at most this many pieces; the session socket never passes more.
constexpr size_t kMaxSendPieces = 8;
// How often a connection is looked at while its caller waits for it.
constexpr int kConnectPollMs = 5;

UDTSOCKET id_of(const vyx_socket_t* socket) {
    return static_cast<UDTSOCKET>(socket->handle);
}

// The library's clock hook: the kit's own clock, so that the library and the layers above share one
// time, and a test that moves the kit's clock moves the library's too.
uint64_t _vyx_udt_get_time_us() {
    return vyx_get_time_us();
}

int set_bool(UDTSOCKET u, VYX_UDT::UDTOpt option, bool value) {
    return UDT::setsockopt(u, 0, option, &value, sizeof value);
}

int set_blocking(UDTSOCKET u, bool on) {
    return set_bool(u, VYX_UDT::UDT_SNDSYN, on) == 0 && set_bool(u, VYX_UDT::UDT_RCVSYN, on) == 0 ? 0 : -1;
}

int get_int(UDTSOCKET u, VYX_UDT::UDTOpt option, int& value) {
    int length = sizeof value;
    return UDT::getsockopt(u, 0, option, &value, &length);
}

// Bytes sent, with a send that found no room read as 0.
int sent_or_zero(int result) {
    if (result >= 0) return result;
    return UDT::getlasterror().getErrorCode() == kWouldBlockSend ? 0 : -1;
}

int _vyx_udt_startup(int flag) {
    VYX_UDT::udt_clock_hook = _vyx_udt_get_time_us;
    if (UDT::startup() < 0) return -1;
    // The option is the process's, so it is set as such: a throw-away socket to set it on would linger
    // in the closed table until the collector's next round.
    VYX_UDT::udt_use_bbr = flag != 0;
    return 0;
}

void _vyx_udt_cleanup() {
    UDT::cleanup();
}

vyx_socket_t* _vyx_udt_socket(AddressFamily family, SocketType type, int /*protocol*/,
                              SocketHandle existing) {
    auto* socket = new (std::nothrow) vyx_socket_t{kDriverUdt, kNoHandle};
    if (!socket) return nullptr;
    const UDTSOCKET u = UDT::socket(family, static_cast<int>(type));
    bool ok = u != kNoSocket;
    if (const int mss = udt_mss.load(); ok && mss > 0) {
        ok = UDT::setsockopt(u, 0, VYX_UDT::UDT_MSS, &mss, sizeof mss) == 0;
    }
    if (ok && existing != kNoHandle) ok = UDT::bindUDPSocket(u, existing) == 0;
    if (ok) ok = set_blocking(u, false) == 0;
    if (!ok) {
        if (u != kNoSocket) UDT::close(u);
        delete socket;
        return nullptr;
    }
    socket->handle = u;
    return socket;
}

int _vyx_udt_close(vyx_socket_t* socket) {
    if (socket->handle != kNoHandle) UDT::close(id_of(socket));
    delete socket;
    return 0;
}

int _vyx_udt_bind(vyx_socket_t* socket, const vyx_sock_addr_t& address) {
    return UDT::bind(id_of(socket), address) == 0 ? 0 : -1;
}

int _vyx_udt_listen(vyx_socket_t* socket, int backlog) {
    return UDT::listen(id_of(socket), backlog) == 0 ? 0 : -1;
}

vyx_socket_t* _vyx_udt_accept(vyx_socket_t* socket, vyx_sock_addr_t* peer) {
    const UDTSOCKET u = UDT::accept(id_of(socket), peer);
    if (u == kNoSocket) return nullptr;
    auto* accepted = new (std::nothrow) vyx_socket_t{socket->driver, u};
    if (!accepted || set_blocking(u, false) != 0) {
        UDT::close(u);
        delete accepted;
        return nullptr;
    }
    return accepted;
}

int _vyx_udt_connect(vyx_socket_t* socket, const vyx_sock_addr_t& address) {
    const UDTSOCKET u = id_of(socket);
    if (set_blocking(u, true) != 0) return -1;
    const int result = UDT::connect(u, address);
    set_blocking(u, false);
    return result == 0 ? 0 : -1;
}

int _vyx_udt_connect_async(vyx_socket_t* socket, const vyx_sock_addr_t& address) {
    return UDT::connect(id_of(socket), address) == 0 ? 0 : -1;
}

int _vyx_udt_has_error(vyx_socket_t* socket) {
    return UDT::send(id_of(socket), nullptr, 0) < 0 ? -1 : 0;
}

int _vyx_udt_wait_connect(vyx_socket_t* socket, int ms) {
    // A zero-length send succeeds once the connection stands.
    uint64_t start = vyx_get_tick_ms();
    for (;;) {
        if (UDT::send(id_of(socket), nullptr, 0) == 0) return 1;
        const uint64_t now = vyx_get_tick_ms();
        if (now < start) start = now;  // the clock went back: count again
        if (ms >= 0 && now - start >= static_cast<uint64_t>(ms)) return 0;
        platform::sleep_ms(kConnectPollMs);
    }
}

UDT::timeval limit_of(int ms) {
    if (ms < 0) ms = 0x7fffffff;
    return {ms / 1000, ms % 1000 * 1000};
}

int _vyx_udt_poll(vyx_socket_t* socket, bool* readable, bool* writable, int ms) {
    const UDTSOCKET u = id_of(socket);
    UDTSOCKET read = u, write = u;
    const UDT::timeval limit = limit_of(ms);
    const int ready = UDT::selectOne(readable ? &read : nullptr, writable ? &write : nullptr, &limit);
    if (readable) *readable = ready > 0 && read == u;
    if (writable) *writable = ready > 0 && write == u;
    return ready;
}

// Sets that polls take and give back: as many as were ever in use at once.
class SetPool {
public:
    std::unique_ptr<VYX_UDT::ud_set> take() {
        {
            Lock lock(mutex_);
            if (!sets_.empty()) {
                auto set = std::move(sets_.back());
                sets_.pop_back();
                return set;
            }
        }
        return std::make_unique<VYX_UDT::ud_set>();
    }

    void give_back(std::unique_ptr<VYX_UDT::ud_set> set) {
        set->clear();
        Lock lock(mutex_);
        try {
            sets_.push_back(std::move(set));
        } catch (const std::bad_alloc&) {
            // Freed instead.
        }
    }

private:
    vyx_mutex_t mutex_;
    std::vector<std::unique_ptr<VYX_UDT::ud_set>> sets_;
};

int _vyx_udt_pollv(std::span<vyx_socket_poll_item_t> items, int ms) {
    auto& pool = immortal<SetPool>();
    std::unique_ptr<VYX_UDT::ud_set> readable, writable;
    try {
        readable = pool.take();
        writable = pool.take();
    } catch (const std::bad_alloc&) {
        if (readable) pool.give_back(std::move(readable));
        return -1;
    }
    bool want_read = false, want_write = false;
    for (const auto& item : items) {
        if (item.read) readable->insert(id_of(&item.socket)), want_read = true;
        if (item.write) writable->insert(id_of(&item.socket)), want_write = true;
    }
    const UDT::timeval limit = limit_of(ms);
    const int ready =
        UDT::select(want_read ? readable.get() : nullptr, want_write ? writable.get() : nullptr, &limit);
    if (ready > 0) {
        for (auto& item : items) {
            item.read = item.read && readable->contains(id_of(&item.socket));
            item.write = item.write && writable->contains(id_of(&item.socket));
        }
    }
    pool.give_back(std::move(readable));
    pool.give_back(std::move(writable));
    return ready;
}

int wait_readable(vyx_socket_t* socket, int ms) {
    bool readable;
    return _vyx_udt_poll(socket, &readable, nullptr, ms);
}

int wait_writable(vyx_socket_t* socket, int ms) {
    bool writable;
    return _vyx_udt_poll(socket, nullptr, &writable, ms);
}

int _vyx_udt_send(vyx_socket_t* socket, ByteView data, int ms) {
    const auto once = [&] {
        return sent_or_zero(UDT::send(id_of(socket), reinterpret_cast<const char*>(data.data()),
                                      static_cast<int>(data.size())));
    };
    const int sent = once();
    // A limit of 0 never waits: a worker passes over many idle connections this way.
    if (sent != 0 || ms == 0) return sent;
    const int ready = wait_writable(socket, ms < 0 ? 0x7fffffff : ms);
    return ready < 1 ? ready : once();
}

int _vyx_udt_recv(vyx_socket_t* socket, ByteSpan buffer, int ms, int /*flags*/) {
    const auto once = [&] {
        return UDT::recv(id_of(socket), reinterpret_cast<char*>(buffer.data()),
                         static_cast<int>(buffer.size()));
    };
    const int received = once();
    if (received > 0) return received;
    if (ms == 0) {
        // Nothing to read is 0; a broken connection still tells.
        return received == 0 || UDT::getlasterror().getErrorCode() == VYX_UDT::CUDTException::EASYNCRCV ? 0
                                                                                                        : -1;
    }
    const int ready = wait_readable(socket, ms);
    return ready < 1 ? ready : once();
}

int _vyx_udt_send2(vyx_socket_t* socket, std::span<const vyx_socket_iov_t> pieces) {
    std::array<VYX_UDT::udt_iovec, kMaxSendPieces> vector{};
    const size_t count = std::min(pieces.size(), kMaxSendPieces);
    for (size_t i = 0; i < count; ++i) {
        vector[i] = {pieces[i].data(), static_cast<int>(pieces[i].size())};
    }
    return sent_or_zero(UDT::sendv(id_of(socket), vector.data(), static_cast<int>(count)));
}

// Datagrams of their own are not what these sockets carry: both wait as asked and refuse.
int _vyx_udt_sendto(vyx_socket_t* socket, ByteView /*data*/, const vyx_sock_addr_t& /*to*/, int ms) {
    return wait_writable(socket, ms) == 0 ? 0 : -1;
}

int _vyx_udt_recvfrom(vyx_socket_t* socket, ByteSpan /*buffer*/, vyx_sock_addr_t& /*from*/, int ms) {
    return wait_readable(socket, ms) == 0 ? 0 : -1;
}

template <VYX_UDT::UDTOpt kOption>
int set_int(vyx_socket_t* socket, int value) {
    return UDT::setsockopt(id_of(socket), 0, kOption, &value, sizeof value) == 0 ? 0 : -1;
}

template <VYX_UDT::UDTOpt kOption>
int get_option(vyx_socket_t* socket, int& value) {
    return get_int(id_of(socket), kOption, value) == 0 ? 0 : -1;
}

int _vyx_udt_set_nonblock(vyx_socket_t* socket, bool on) {
    return set_blocking(id_of(socket), !on);
}

int _vyx_udt_getsockname(vyx_socket_t* socket, vyx_sock_addr_t& address) {
    return UDT::getsockname(id_of(socket), address) == 0 ? 0 : -1;
}

int _vyx_udt_getpeername(vyx_socket_t* socket, vyx_sock_addr_t& address) {
    return UDT::getpeername(id_of(socket), address) == 0 ? 0 : -1;
}

int pending(const vyx_socket_t* socket, VYX_UDT::UDTOpt option) {
    if (!socket || socket->driver != kDriverUdt) return -1;
    int value = 0;
    return get_int(id_of(socket), option, value) == 0 ? value : -1;
}

}  // namespace

void vyx_udt_fill_socket_ops(vyx_socket_ops_t& ops) {
    ops = {
        .startup = _vyx_udt_startup,
        .cleanup = _vyx_udt_cleanup,
        .socket = _vyx_udt_socket,
        .close = _vyx_udt_close,
        .bind = _vyx_udt_bind,
        .listen = _vyx_udt_listen,
        .accept = _vyx_udt_accept,
        .connect = _vyx_udt_connect,
        .connect_async = _vyx_udt_connect_async,
        .has_error = _vyx_udt_has_error,
        .wait_connect = _vyx_udt_wait_connect,
        .poll = _vyx_udt_poll,
        .pollv = _vyx_udt_pollv,
        .send = _vyx_udt_send,
        .recv = _vyx_udt_recv,
        .send2 = _vyx_udt_send2,
        .reserved = nullptr,
        .sendto = _vyx_udt_sendto,
        .recvfrom = _vyx_udt_recvfrom,
        .set_send_buf = set_int<VYX_UDT::UDT_SNDBUF>,
        .get_send_buf = get_option<VYX_UDT::UDT_SNDBUF>,
        .set_recv_buf = set_int<VYX_UDT::UDT_RCVBUF>,
        .get_recv_buf = get_option<VYX_UDT::UDT_RCVBUF>,
        .set_nonblock = _vyx_udt_set_nonblock,
        .getsockname = _vyx_udt_getsockname,
        .getpeername = _vyx_udt_getpeername,
        .set_nodelay = nullptr,
    };
}

int vyx_udt_connect_with_tag(vyx_socket_t* socket, const vyx_sock_addr_t& address, uint32_t tag) {
    if (!socket || socket->driver != kDriverUdt || socket->handle == kNoHandle) return -1;
    return UDT::connectWithTag(id_of(socket), address, tag) == 0 ? 0 : -1;
}

int vyx_udt_set_linger(vyx_socket_t* socket, int seconds) {
    if (!socket || socket->driver != kDriverUdt || socket->handle == kNoHandle || seconds < 0) return -1;
    const VYX_UDT::linger value{1, static_cast<uint16_t>(std::min(seconds, 0xFFFF))};
    return UDT::setsockopt(id_of(socket), 0, VYX_UDT::UDT_LINGER, &value, sizeof value) == 0 ? 0 : -1;
}

int vyx_udt_bind_udp(vyx_socket_t* socket, SocketHandle udp) {
    if (!socket || socket->driver != kDriverUdt || socket->handle == kNoHandle) return -1;
    return UDT::bindUDPSocket(id_of(socket), udp) == 0 ? 0 : -1;
}

int vyx_udt_get_send_pending(const vyx_socket_t* socket) {
    return pending(socket, VYX_UDT::UDT_SNDDATA);
}

int vyx_udt_get_recv_pending(const vyx_socket_t* socket) {
    return pending(socket, VYX_UDT::UDT_RCVDATA);
}

}  // namespace vyx
