// A device's side of the LAN: it answers the search, and the set and get of its directory-server list,
// over UDP on every address of the host at one port, as a camera on a real LAN does.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/cloud/loop.h"
#include "sim/device.h"

namespace vyx::sim {

// The answer of `device` to a search request, or nothing when the request is unreadable or asks for
// another device by its eid.
std::optional<Buffer> search_answer(const Device& device, ByteView request_packet);

// The list a device keeps, and hands to the directory-server get.
struct DeviceKvr {
    std::vector<std::string> hosts;
    uint32_t port = 0;
    uint32_t trans_mode = 0;

    bool operator==(const DeviceKvr&) const = default;
};

class LanAnswerer {
public:
    using Note = std::function<void(std::string)>;

    // On `port` of 0.0.0.0 and of ::, where the host has IPv6; port 0 takes a free one. Throws
    // std::runtime_error when it cannot bind.
    LanAnswerer(const Device& device, uint16_t port, Note note = {});
    ~LanAnswerer();
    LanAnswerer(const LanAnswerer&) = delete;

    uint16_t port() const { return port_; }
    DeviceKvr kvr() const;
    void set_kvr(DeviceKvr kvr);
    // From now on a silent device: requests are noted and not answered.
    void go_quiet(bool quiet);

private:
    void answer(vyx_socket_t* socket);
    std::optional<Buffer> answer_packet(ByteView packet);

    const Device& device_;
    const Note note_;
    uint16_t port_ = 0;
    vyx_socket_ptr udp4_;
    vyx_socket_ptr udp6_;
    mutable std::mutex lock_;  // kvr_, quiet_
    DeviceKvr kvr_;
    bool quiet_ = false;
    Loop loop_;  // last: its thread ends before the rest goes
};

}  // namespace vyx::sim
