// The simulated device with a behaviour that makes the connection layer easy to watch.
#pragma once

#include <atomic>

#include "sim/device.h"

namespace vyx::test {

using sim::listen_on_loopback;

constexpr const char* kUser = sim::kDefaultUser;
constexpr const char* kPassword = sim::kDefaultPassword;

constexpr uint32_t kEchoService = kServiceChat;   // answers a start, and each message, with the same bytes
constexpr uint32_t kFloodService = kServiceLive;  // sends messages for as long as the stream is open
constexpr uint32_t kEchoCommand = 257;
constexpr uint32_t kUnansweredCommand = 258;

struct DeviceOptions {
    int encrypt_type = kEncryptNone;
    bool relay_framing = false;
    bool logs_in = false;  // it is the device that presents a user and a password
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
    std::atomic<int> unanswered_ = 0;
    sim::Device device_;
};

}  // namespace vyx::test
