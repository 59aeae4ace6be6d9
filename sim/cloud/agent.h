// A device's side of the cloud: it registers with the cloud, answers the LAN search request over UDP and
// TCP on 127.0.0.1, and dials the relays that ask it to meet a client. A device that can send from its
// reliable-UDP port (one with the direct path on) does so when the cloud asks, and offers where the cloud
// sees that port; and with `upnp` it maps the port on the LAN's gateway and offers the mapping.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/cloud/cloud.h"
#include "sim/cloud/loop.h"
#include "sim/device.h"

namespace vyx::sim {

struct JoinOptions {
    uint16_t region = 0;  // 0: the eid's own region, or the cloud's first for an eid without one
    uint32_t conn_protocol = kProtocolTcpUdp;
    // Maps the reliable-UDP port by UPnP, through the kit's port-mapping manager, which the agent then
    // owns: one agent of a process at most.
    bool upnp = false;
    // Told, on one of the agent's threads, where the cloud sees the port ("seen at HOST:PORT") and what
    // the gateway maps ("mapped HOST:PORT").
    std::function<void(const std::string&)> report;
};

class CloudAgent {
public:
    using Note = std::function<void(std::string)>;

    // Throws std::runtime_error when it cannot listen.
    CloudAgent(Device& device, Cloud& cloud, const JoinOptions& options, Note note);
    // Leaves the cloud first, so that no relay asks it for anything after.
    ~CloudAgent();
    CloudAgent(const CloudAgent&) = delete;

    const vyx_sock_addr_t& lan_search() const { return search_address_; }

private:
    struct Dial;

    void answer_datagram();
    void accept();
    bool answer_stream(Dial& connection);
    // The search answer to a search request, or nothing when the request is not for this device.
    std::optional<Buffer> answer_search(ByteView packet, const char* transport);
    void dial(const vyx_sock_addr_t& mts, const Bytes& key);
    bool meet(Dial& dial);
    void drop(Dial& dial);

    void offer_mapping();

    Device& device_;
    Cloud& cloud_;
    const Note note_;
    const std::function<void(const std::string&)> report_;
    bool mapping_ = false;  // the port-mapping manager runs, and nothing is offered yet
    vyx_socket_ptr search_udp_;
    vyx_socket_ptr search_tcp_;
    vyx_sock_addr_t search_address_;
    std::vector<std::unique_ptr<Dial>> streams_;            // search connections and relay dials
    std::vector<std::pair<vyx_sock_addr_t, Bytes>> asked_;  // relays to dial, by the next tick
    uint32_t msg_id_ = 0;
    bool upnp_ = false;
    Loop loop_;  // last: its thread ends before the rest goes
};

}  // namespace vyx::sim
