// What the cloud's servers share: the cloud's state, and a server's sockets, connections and loop.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/buffer.h"
#include "sim/cloud/cloud.h"
#include "sim/cloud/loop.h"
#include "wire/packet.h"

namespace vyx::sim {

class Server;

// The device's end of a link to a gate, for a Cloud that stands for one in another process.
class GateLink {
public:
    virtual ~GateLink() = default;
    virtual void add_device(CloudDevice device) = 0;
    virtual void remove_device(const std::string& eid) = 0;
};

// Devices, link keys, switches and the journal. Servers reach each other only through it.
struct Cloud::State {
    struct Known {
        CloudDevice device;
        bool online = true;
    };

    CloudOptions options;
    std::atomic<bool> udp_blocked = false;
    std::atomic<bool> lan_offered = true;
    std::atomic<bool> forged = false;
    std::atomic<uint64_t> relay_limit_ms = 0;
    std::atomic<uint32_t> statistics_err_code = 0;

    // Every server and the forger: built before any thread starts, and gone only after all have ended.
    std::vector<std::unique_ptr<Server>> servers;
    std::string forger_host = "127.0.9.9";
    vyx_socket_ptr forger;
    vyx_sock_addr_t forger_address;
    uint16_t kvr_port = 0;

    mutable std::mutex lock;  // all below
    std::map<std::string, Known> devices;
    std::map<Bytes, std::string> link_keys;  // to the eid that they were handed out for
    std::map<Bytes, const Server*> claimed;  // link keys that a relay has paired, to that relay
    std::vector<std::string> lines;
    std::vector<std::pair<ServerKind, Bytes>> packets;
    std::vector<Bytes> statistics;
    std::vector<std::string> relayed;

    // Only in a Cloud that stands for one in another process, which has none of the above.
    std::unique_ptr<GateLink> link;

    void note(ServerKind kind, ByteView packet, std::string line);
    // A copy, so that no lock is held while it is used; nothing for an unknown eid.
    std::optional<Known> device(const std::string& eid) const;
    std::vector<const Server*> of(ServerKind kind, uint16_t region) const;
    void forge(ByteView packet, const vyx_sock_addr_t& to);
};

// A stream that a server accepted (or, for a relay, one that it pairs).
struct Connection {
    vyx_socket_ptr socket;
    vyx_sock_addr_t peer;
    std::vector<uint8_t> in;  // received and not yet used
    // For a relay's use.
    int role = 0;
    Bytes link_key;
    uint32_t msg_id = 0;
    Connection* partner = nullptr;
};

// The frame at the front of `in`, [8-byte header][body], taken out of it; nothing while it is incomplete.
// `too_long` is set for a header that announces more than any honest frame.
std::optional<Bytes> take_frame(std::vector<uint8_t>& in, bool& too_long);
bool is_kind(ByteView packet, PacketKind kind);
// A packet of the simulator's own, whose body is no message: the header, then `body`.
Bytes raw_packet(PacketKind kind, ByteView body);

// An address field that refers to `address`, which must outlive it.
Vyxp__Base__Address address_field(const vyx_sock_addr_t& address);
std::string host_of(const vyx_sock_addr_t& address);
std::string list_of(char** texts, size_t count);

class Server {
public:
    // Throws std::runtime_error when its addresses cannot be had. A tcp_port of 0 takes a free one.
    Server(Cloud::State& cloud, ServerKind kind, const RegionOptions& region, int index, std::string host,
           bool udp, uint16_t tcp_port = 0);
    virtual ~Server() = default;

    void start() {
        loop_.start([this] { tick(); });
    }
    void stop() { loop_.stop(); }

    ServerKind kind() const { return kind_; }
    uint16_t region() const { return region_; }
    const std::string& host() const { return host_; }
    ServerAddress address() const { return {eid_, host_, udp_address_.port, tcp_address_.port}; }
    const vyx_sock_addr_t& udp_address() const { return udp_address_; }
    const vyx_sock_addr_t& tcp_address() const { return tcp_address_; }

    // Set by the cloud's switches from any thread.
    mutable std::atomic<Mode> mode = Mode::kServing;

protected:
    virtual void on_datagram(ByteView /*packet*/, const vyx_sock_addr_t& /*from*/) {}
    // Uses what `connection.in` holds; false closes the connection.
    virtual bool on_stream(Connection& connection) = 0;
    virtual void on_closed(Connection& /*connection*/) {}
    virtual void tick() {}

    bool serving() const { return mode == Mode::kServing; }
    void send_datagram(ByteView packet, const vyx_sock_addr_t& to);
    void note(ByteView packet, bool tcp, const std::string& what) const;
    void close(Connection& connection);

    // For a server that answers each request on a connection in turn: `answer` (frame, out) fills the
    // reply and says whether there is one. The result is on_stream's.
    template <class Answer>
    bool answer_frames(Connection& connection, Answer answer) {
        bool too_long = false;
        while (auto frame = take_frame(connection.in, too_long)) {
            Buffer out;
            if (answer(ByteView(*frame), out) && !send_all(connection.socket.get(), out)) return false;
        }
        return !too_long;
    }

    Cloud::State& cloud_;
    const ServerKind kind_;
    const uint16_t region_;
    const std::string eid_;
    const std::string host_;
    Loop loop_;
    std::list<std::unique_ptr<Connection>> connections_;

private:
    void receive_datagrams();
    void accept();
    void receive(Connection& connection);

    vyx_socket_ptr udp_;
    vyx_socket_ptr listener_;
    vyx_sock_addr_t udp_address_;
    vyx_sock_addr_t tcp_address_;
};

// Each server of a region, as the cloud builds it.
std::unique_ptr<Server> make_kvr(Cloud::State& cloud, const RegionOptions& region, std::string host,
                                 uint16_t port);
std::unique_ptr<Server> make_dsidx(Cloud::State& cloud, const RegionOptions& region, int index,
                                   std::string host);
std::unique_ptr<Server> make_dms(Cloud::State& cloud, const RegionOptions& region, int index,
                                 std::string host);
std::unique_ptr<Server> make_mts(Cloud::State& cloud, const RegionOptions& region, int index,
                                 std::string host);
std::unique_ptr<Server> make_ets(Cloud::State& cloud, const RegionOptions& region, int index,
                                 std::string host);
std::unique_ptr<Server> make_gate(Cloud::State& cloud, const RegionOptions& region, std::string host);
// Throws std::runtime_error when the gate cannot be reached.
std::unique_ptr<GateLink> make_gate_link(const vyx_sock_addr_t& gate);

}  // namespace vyx::sim
