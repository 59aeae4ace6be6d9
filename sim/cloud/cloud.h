// A small cloud on loopback addresses, or on a network of its own, for the kit's cloud side to find devices
// through.
//
// Each region has a directory server (kvr, HTTP), device-index servers (dsidx) in two lists, management
// servers (dms), media-transfer servers (mts, the relays) and info servers (ets). Every server but the
// kvr answers over UDP and TCP, each on an address of its own, so that an answer can be told by where it
// comes from. Every server runs on a thread of its own.
//
// A device joins with add_device (Camera::join does it): the dsidx of its region then report it online,
// its dms hands out a link key, relays and the device's LAN addresses, and its ets describe it. A relay
// pairs a client that presents the link key with the device: over UDP it carries the reliable-UDP
// datagrams of the client's tag to the device's reliable-UDP port from a port of the session's own; over
// TCP it asks the device to dial in, and then passes the relay's frames between the two sockets.
//
// A device in another process, behind a NAT, joins through the cloud's gate: a TCP link that the device
// opens (a Cloud made with the gate's address stands for the far cloud in the device's process), over
// which it registers and is asked to dial relays and to send datagrams from its reliable-UDP port. Such a
// datagram to the gate tells the device where the cloud sees that port; one to a relay's session port opens
// the relay's leg through the device's NAT, and the relay then sends the client's datagrams to where it came
// from.
//
// The switches make servers fall silent or refuse, block UDP, take the device offline, forge answers
// from another address, and end relayed connections at a duration limit.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/bytes.h"
#include "platform/address.h"
#include "sim/device.h"

namespace vyx::sim {

using Bytes = std::vector<uint8_t>;

enum class ServerKind { kKvr, kDsidx, kDms, kMts, kEts, kGate };

enum class Mode {
    kServing,
    kSilent,  // reads everything and answers nothing
    kDown,    // drops every datagram and closes every TCP connection at once
};

struct RegionOptions {
    uint16_t code = 65;
    std::string name;
    int dsidx_1st = 2;
    int dsidx_2nd = 1;
    int dms = 2;
    int mts = 2;  // groups of one address each
    int ets = 2;
};

struct CloudOptions {
    // The first region is where the kit's kvr table leads: the client's own region.
    std::vector<RegionOptions> regions = {{.code = 65, .name = "north"}, {.code = 66, .name = "south"}};
    uint32_t isp_code = 7;
    // The first two numbers of every server's address: region r's servers are on NETWORK.<10 + r>.x, the
    // forger and the gate on NETWORK.9.x. The host must have those addresses; loopback has them all.
    std::string network = "127.0";
    // Whether devices of other processes may join, through the gate on NETWORK.9.1.
    bool gate = false;
};

// ConnProtocol of the dms answer.
constexpr uint32_t kProtocolUdp = 1;
constexpr uint32_t kProtocolTcp = 2;
constexpr uint32_t kProtocolTcpUdp = 3;

// What the cloud knows of a device.
struct CloudDevice {
    DeviceInfo info;
    uint16_t region = 0;  // where it registered; 0 stands for the first region
    int encrypt_type = 0;
    uint32_t conn_protocol = kProtocolTcpUdp;
    vyx_sock_addr_t address;     // its TCP and reliable-UDP port
    vyx_sock_addr_t lan_search;  // where it answers the search request, over UDP and TCP
    // Asked on a relay's thread to dial the relay's TCP port and present the link key; must not block.
    std::function<void(const vyx_sock_addr_t& mts, const Bytes& link_key)> join_relay;
    // For a device behind a NAT: asked on a server's thread to send `datagram` to `to` from its reliable-UDP
    // port; must not block. With it a relay opens its leg to the device by asking for a datagram, and sends
    // to where that came from; without it, to `address`.
    std::function<void(const vyx_sock_addr_t& to, const Bytes& datagram)> send_from_port;
    // Told, on a server's thread, where the cloud sees the device's reliable-UDP port; must not block.
    std::function<void(const vyx_sock_addr_t& outside)> seen_at;
};

struct ServerAddress {
    std::string eid;
    std::string host;
    uint16_t udp_port = 0;  // 0 for the kvr, which speaks HTTP only
    uint16_t tcp_port = 0;
};

class Cloud {
public:
    // Throws std::runtime_error when an address cannot be had.
    explicit Cloud(CloudOptions options = {});
    // The cloud of another process, as its devices see it: a link to its gate, made within a few seconds
    // (else std::runtime_error). A device joins it with add_device as it joins a cloud here, and what the
    // gate asks of the device comes through the callbacks of its CloudDevice. Only add_device and
    // remove_device act on it; the rest finds nothing.
    explicit Cloud(const vyx_sock_addr_t& gate);
    ~Cloud();
    Cloud(const Cloud&) = delete;

    // Where devices of other processes join: the gate's TCP port, and its UDP port on the same host, where
    // a device's datagram shows where its port is seen from. Nothing without CloudOptions::gate.
    std::optional<vyx_sock_addr_t> gate() const;

    // For vyxc_set_client_kvr: the kvr of each region, in the order of the options, all on one port.
    std::vector<std::string> kvr_hosts() const;
    uint16_t kvr_port() const;
    // The servers of a kind in a region, in the order of their lists (a dsidx's first list first).
    std::vector<ServerAddress> servers(ServerKind kind, uint16_t region) const;
    // Where forged answers come from.
    std::string forger_host() const;

    void add_device(CloudDevice device);
    // Waits for a relay that is asking the device to join to have done so.
    void remove_device(const std::string& eid);
    void set_online(const std::string& eid, bool online);
    void set_conn_protocol(const std::string& eid, uint32_t conn_protocol);

    // The switches. Each takes effect on the next packet.
    void set_mode(ServerKind kind, Mode mode);  // every server of the kind
    void set_mode(ServerKind kind, uint16_t region, int index, Mode mode);
    void block_udp(bool blocked);  // every datagram to every server is dropped
    void offer_lan(bool offered);  // whether the dms hands out the device's LAN address (on by default)
    // Each dsidx and dms answer over UDP, and the LAN path, is forged first: from the forger's address, with
    // the right msg_id, pointing at a server that is not there.
    void forge_answers(bool forged);
    // A relayed connection is told that it is over its duration this long after the relay paired it, and
    // then cut; 0 (the default) sets no limit.
    void limit_relay(uint64_t ms);
    // The err_code of the ets's answer to a statistics upload (1 forbids further uploads).
    void answer_statistics_with(uint32_t err_code);

    // One line per packet received, in order, such as "dsidx 127.0.10.11 udp GetDevDmsReq
    // msg_id=4353 eids=...". A line names the server by its host.
    std::vector<std::string> received() const;
    // Every packet received by servers of the kind, as its bytes (HTTP: the body).
    std::vector<Bytes> packets(ServerKind kind) const;
    // The statistics uploads that ets accepted: each a packed ClientStatistics.
    std::vector<Bytes> statistics() const;
    // Relays that paired a client with a device, "udp SESSION" or "tcp SESSION".
    std::vector<std::string> relayed() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vyx::sim
