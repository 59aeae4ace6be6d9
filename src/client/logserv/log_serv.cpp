#include "client/logserv/log_serv.h"

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "client/logserv/subscription.h"
#include "kernel/clock.h"
#include "kernel/config.h"
#include "kernel/log.h"
#include "kernel/owned.h"
#include "kernel/thread.h"
#include "net/socket.h"
#include "wire/packet.h"

namespace vyx {
namespace {

// The log service's packets, within the LAN service; registrations may carry any version and method.
constexpr uint8_t kLogServiceType = 2;

// The longest registration that a tool sends is a few bytes; anything longer is not one.
constexpr size_t kMaxRequestSize = 2048;
// The receive buffer takes the largest datagram there is, so that a long one is dropped as a stranger's
// packet and not taken for a failing socket.
constexpr size_t kReceiveBufferSize = 65536;
// How often the thread looks at the clock for a lapsed registration, and how soon it sees a stop.
constexpr int kReceiveWaitMs = 100;
// A line waits this long at most for room in the socket's buffer: the thread that logs it is the
// application's or the kit's, and a tool that does not keep up loses lines instead of slowing them.
constexpr int kSendWaitMs = 1;
constexpr int kStopWaitMs = 2000;

// A log line is at most 4095 bytes with its newline; the message around it takes a dozen more. A line is
// packed on the logging thread's stack: it may be logged while memory runs out.
constexpr size_t kMaxLinePacketSize = 4096 + 64;

constexpr vyx_sock_addr_t kLocalHost{.family = AddressFamily::kIpv4, .ip = {127, 0, 0, 1}};

using SharedSocket = std::shared_ptr<vyx_socket_t>;

struct Service {
    // Guards all below. Held by a line's sender only around its send, and never while logging.
    vyx_mutex_t lock;
    // The thread keeps its own reference, so that a thread left to finish after a stop never receives on a
    // closed handle, which the system may have given to someone else.
    SharedSocket socket;
    uint16_t port = 0;
    LogSubscription subscription;
    uint32_t next_id = 0;
    // Only start and stop touch it.
    LoopThread thread;
};

// Never destroyed, lock included: a line may be on its way through the callback at any time.
Service& service() {
    return immortal<Service>();
}

std::atomic<uint16_t> g_port = kLogServPort;

void forward_line(int kind, const char* text, int length);

// Under the service's lock, so that a lapse, a registration and a stop switch it in the order they are
// decided. The log's own lock is below ours, and nothing logs while holding it.
void switch_forwarding(int level) {
    vyx_log_set_callback(kKindAdk, level, level < VYXC_LOG_NONE ? forward_line : nullptr);
}

void forward_line(int kind, const char* text, int length) {
    if (kind != kKindAdk || !text || length <= 0) return;
    Service& serv = service();
    Lock lock(serv.lock);
    if (!serv.socket || !serv.subscription.subscribed()) return;

    auto line = make_message<VyxVyxtpLogServiceLogMessage>();
    VYX_SET(line, id, ++serv.next_id);
    line.log = text_field(text);  // the log writer's line is terminated
    auto message = make_message<VyxVyxtpLogServiceMessage>();
    message.msg_case = VYX_VYXTP_LOG_SERVICE_MESSAGE__MSG_LOG_MSG;
    message.log_msg = &line;

    std::array<uint8_t, kMaxLinePacketSize> packet;
    const int size = pack_into(base_of(message), Shape::kHeaderRoom, packet);
    if (size <= static_cast<int>(kPkgHeaderSize)) return;
    vyxtp_write_pkg_header(std::span(packet).first<kPkgHeaderSize>(),
                           {.service_type = PkgService::kLan,
                            .type = kLogServiceType,
                            .method = PkgMethod::kNotify,
                            .body_length = static_cast<uint32_t>(size - kPkgHeaderSize)});
    // A line that the socket does not take is lost: the tool sees the gap in the ids.
    vyx_socket_sendto(serv.socket.get(), ByteView(packet).first(size), serv.subscription.tool(), kSendWaitMs);
}

vyx_sock_addr_t read_allowed_peer() {
    const auto text = vyx_config_get_log_serv_peer();
    if (!text) return kLocalHost;
    const auto address = platform::parse_address(text->c_str());
    if (address && address->family == AddressFamily::kIpv4) return *address;
    VYX_WARNING("log service peer %s is not an IPv4 address, registrations only from 127.0.0.1",
                text->c_str());
    return kLocalHost;
}

bool same_host(const vyx_sock_addr_t& a, const vyx_sock_addr_t& b) {
    return a.family == b.family && a.ip == b.ip;
}

// Not shared with another process: two services on one port would each get some of the registrations.
SharedSocket open_socket(uint16_t port) {
    vyx_socket_ptr socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kDatagram);
    if (!socket || vyx_socket_bind(socket.get(), {.family = AddressFamily::kIpv4, .port = port}) != 0)
        return nullptr;
    return SharedSocket(socket.release(), vyx_socket_close);
}

uint16_t bound_port(vyx_socket_t* socket) {
    vyx_sock_addr_t local;
    return vyx_socket_getsockname(socket, local) == 0 ? local.port : 0;
}

// Every change to the state is made under the lock and only while the thread's flag is set: a stop
// clears the flag before it clears the state, so a thread left to finish changes nothing after it.
template <class Change>
void change_state(const RunFlag& flag, Change change) {
    Service& serv = service();
    Lock lock(serv.lock);
    if (!flag.running()) return;
    if (const std::optional<int> level = change(serv.subscription)) switch_forwarding(*level);
}

void handle_packet(const RunFlag& flag, ByteView packet, const vyx_sock_addr_t& from,
                   const vyx_sock_addr_t& allowed) {
    if (!same_host(from, allowed)) return;
    const std::optional<uint32_t> level = parse_log_registration(packet);
    if (!level) return;
    change_state(flag, [&](LogSubscription& subscription) {
        return subscription.on_register(from, *level, vyx_get_tick_ms());
    });
}

// A socket that fails is made again on the same port; the service lives on without one if that fails.
SharedSocket reopen_socket(const RunFlag& flag, SharedSocket failed, uint16_t port) {
    Service& serv = service();
    {
        Lock lock(serv.lock);
        if (serv.socket == failed) serv.socket.reset();
    }
    failed.reset();  // the port is free once both references are gone
    VYX_WARNING("log service receive failed, reopening its socket on port %d", port);
    SharedSocket socket = open_socket(port);
    if (!socket) {
        VYX_WARNING("log service cannot reopen port %d, it stops", port);
        return nullptr;
    }
    Lock lock(serv.lock);
    if (!flag.running()) return nullptr;
    serv.socket = socket;
    return socket;
}

void serve(const RunFlag& flag, SharedSocket socket, vyx_sock_addr_t allowed, uint16_t port) {
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    while (flag.running()) {
        vyx_sock_addr_t from;
        const int received = vyx_socket_recvfrom(socket.get(), buffer, from, kReceiveWaitMs);
        if (received < 0) {
            socket = reopen_socket(flag, std::move(socket), port);
            if (!socket) return;
            continue;
        }
        if (received > 0) handle_packet(flag, ByteView(buffer).first(received), from, allowed);
        change_state(flag,
                     [](LogSubscription& subscription) { return subscription.on_tick(vyx_get_tick_ms()); });
    }
}

}  // namespace

std::optional<uint32_t> parse_log_registration(ByteView packet) {
    const auto header = vyxtp_read_pkg_header(packet);
    if (!header || packet.size() > kMaxRequestSize) return std::nullopt;
    if (header->service_type != PkgService::kLan || header->type != kLogServiceType ||
        header->body_length != packet.size() - kPkgHeaderSize)
        return std::nullopt;
    const ByteView body = packet.subspan(kPkgHeaderSize);
    const int length = static_cast<int>(packet.size());
    const auto message = unpack<VyxVyxtpLogServiceMessage>(body);
    if (!message || body.empty()) {
        VYX_WARNING("parse pkg failed, len=%d", length);
        return std::nullopt;
    }
    if (message->msg_case != VYX_VYXTP_LOG_SERVICE_MESSAGE__MSG_REGISTER_MSG || !message->register_msg) {
        VYX_WARNING("unknown log service message type, type=%d, len=%d", static_cast<int>(message->msg_case),
                    length);
        return std::nullopt;
    }
    const auto& request = *message->register_msg;
    return request.has_log_level ? request.log_level : uint32_t{VYXC_LOG_ALL};
}

int vyx_log_serv_start(int kind) try {
    if (kind != kKindAdk) return VYXC_ERR_INVALID_PARAM;
    Service& serv = service();
    if (serv.thread.started()) return VYXC_ERR_REPEAT_CALL;
    const vyx_sock_addr_t allowed = read_allowed_peer();
    SharedSocket socket = open_socket(g_port);
    if (!socket) {
        VYX_WARNING("log service not started, port %d not to be had", static_cast<int>(g_port));
        return VYXC_ERR_BIND_ADDR;
    }
    const uint16_t port = bound_port(socket.get());
    {
        Lock lock(serv.lock);
        serv.socket = socket;
        serv.port = port;
        serv.subscription = {};
        serv.next_id = 0;
    }
    const bool started =
        serv.thread.start("vyx_log_serv", [socket, allowed, port](const RunFlag& flag) mutable {
            serve(flag, std::move(socket), allowed, port);
        });
    socket.reset();
    if (!started) {
        vyx_log_serv_stop(kind);
        return VYXC_ERR_START_THREAD;
    }
    return 0;
} catch (const std::bad_alloc&) {
    // Before the thread, which is the last step: nothing has started.
    vyx_log_serv_stop(kind);
    return VYXC_ERR_NO_MEMORY;
}

void vyx_log_serv_stop(int kind) {
    if (kind != kKindAdk) return;
    Service& serv = service();
    serv.thread.request_stop();
    {
        Lock lock(serv.lock);
        // Only what the service switched on: the callback may be someone else's while no tool is there.
        if (serv.subscription.subscribed()) switch_forwarding(VYXC_LOG_NONE);
        serv.subscription = {};
        serv.socket.reset();
        serv.port = 0;
    }
    serv.thread.stop(kStopWaitMs, "wait worker thread timeout");
}

uint16_t vyx_log_serv_port(int kind) {
    if (kind != kKindAdk) return 0;
    Lock lock(service().lock);
    return service().port;
}

int vyx_log_serv_level(int kind) {
    if (kind != kKindAdk) return VYXC_LOG_NONE;
    Lock lock(service().lock);
    return service().subscription.level();
}

void vyx_log_serv_set_port_for_test(uint16_t port) {
    g_port = port;
}

}  // namespace vyx
