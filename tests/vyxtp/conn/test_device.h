// The simulated device with a behaviour that makes the connection layer easy to watch.
#pragma once

#include <atomic>
#include <functional>

#include "sim/device.h"
#include "support/network.h"

namespace vyx::test {

using sim::listen_on_loopback;

constexpr const char* kUser = sim::kDefaultUser;
constexpr const char* kPassword = sim::kDefaultPassword;

constexpr uint32_t kEchoService = kServiceChat;   // answers a start, and each message, with the same bytes
constexpr uint32_t kFloodService = kServiceLive;  // sends messages for as long as the stream is open
constexpr uint32_t kEchoCommand = 257;
constexpr uint32_t kUnansweredCommand = 258;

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
    std::function<void(int stream, uint32_t service)> stop;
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

    const vyx_sock_addr_t& address() const { return device_.address(); }
    int sessions() const { return device_.sessions(); }
    int unanswered_requests() const { return unanswered_; }

    void with_sessions(const std::function<void(vyx_vyxtp_ctx_t&)>& action) { device_.with_sessions(action); }
    void send_garbage() { device_.send_garbage(); }

private:
    // The device's own start of the network layer is never released: this one stops it at the end.
    const int network_ = hold_network();
    std::atomic<int> unanswered_ = 0;
    const DeviceScript script_;  // set before the device's thread starts, and only read by it
    sim::Device device_;
};

}  // namespace vyx::test
