// A device on a loopback port: real sessions on a thread of its own, outside the kit's context.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "vyxtp/session/vyxtp.h"

namespace vyx::test {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secret";

constexpr uint32_t kEchoService = kServiceChat;   // answers a start, and each message, with the same bytes
constexpr uint32_t kFloodService = kServiceLive;  // sends messages for as long as the stream is open
constexpr uint32_t kEchoCommand = 257;
constexpr uint32_t kUnansweredCommand = 258;

// Bound to a free loopback port, which `address` receives.
vyx_socket_ptr listen_on_loopback(vyx_sock_addr_t& address, int backlog = 128);

// What a test makes the device do in place of its echoes. Each runs on the device's thread with the
// session that the event came on; whatever is not set keeps the echo.
struct DeviceScript {
    // 0 accepts the stream, with `response` as the answer's data.
    std::function<int(vyx_vyxtp_ctx_t&, int stream, uint32_t service, ByteView request, Buffer& response)>
        start;
    std::function<void(vyx_vyxtp_ctx_t&, int stream, uint32_t service, ByteView data)> message;
    // A notify has request id 0.
    std::function<void(vyx_vyxtp_ctx_t&, int stream, uint32_t command, uint32_t req_id, ByteView data)>
        request;
    std::function<void(vyx_vyxtp_ctx_t&, int stream, uint32_t service)> stop;
};

struct DeviceOptions {
    int encrypt_type = kEncryptNone;
    bool relay_framing = false;
    bool logs_in = false;  // it is the device that presents a user and a password
    DeviceScript script;
};

class TestDevice {
public:
    explicit TestDevice(DeviceOptions options = {});
    ~TestDevice();

    const vyx_sock_addr_t& address() const { return address_; }
    int sessions() const { return sessions_; }
    int unanswered_requests() const { return unanswered_; }

    // Each acts on all sessions.
    void with_sessions(const std::function<void(vyx_vyxtp_ctx_t&)>& action);
    void send_garbage();

private:
    class Peer;
    void run();

    const DeviceOptions options_;
    vyx_sock_addr_t address_;
    vyx_socket_ptr listener_ = listen_on_loopback(address_);
    std::mutex lock_;
    std::list<std::unique_ptr<Peer>> peers_;
    std::atomic<int> sessions_ = 0;
    std::atomic<int> unanswered_ = 0;
    std::atomic<bool> running_ = true;
    std::thread thread_{[this] { run(); }};
};

}  // namespace vyx::test
