// A small cloud on loopback addresses for the connection service: a dsidx, a dms and an mts over UDP
// and TCP, and the device's LAN search answerer. Each server answers what the client sends it, as far
// as its switches let it; the mts relays reliable-UDP datagrams by their tag, and a TCP connection whose
// session it pushed, to the device.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "support/support.h"

namespace vyx::test {

constexpr uint32_t kRelaySession = 77;
constexpr const char* kLinkKey = "0123456789abcdef-link";

struct FakeCloudOptions {
    vyx_sock_addr_t device;   // where the relay and the LAN answer lead
    bool dsidx_knows = true;  // false: the dsidx names no dms, as for a device that is offline
    bool dsidx_silent = false;
    bool dms_silent = false;
    bool udp_silent = false;  // every server ignores UDP, as behind a firewall that drops it
    int dms_protocol = 3;     // what the device offers: 1 UDP, 2 TCP, 3 both
    bool mts_pushes = true;
    bool lan = false;   // the dms names the LAN answerer as the device's intranet address
    int lan_names = 1;  // so many times
    uint32_t encryption_type = 0;
    // The relay's own public address for the client, as the push gives it; IPv6 when set.
    bool public_v6 = false;
    // The dms and the LAN answerer keep their UDP answers until release().
    bool held = false;
    bool mts_public_silent = false;  // the mts does not tell the client its public address
    bool mts_refuses = false;        // the mts answers a connect over UDP with an error, and pushes nothing
    const char* lan_host = "127.0.0.1";  // how the dms names the LAN answerer's host
    // What the mts does on TCP instead of relaying: never accept a connection (its listener's queue is
    // full, so that a connect hangs); hang up after its connect answer; or send the duration-limit notify
    // right behind its push, in the same segment, and note the connection's answer to it.
    bool mts_tcp_unreachable = false;
    bool mts_tcp_hangs_up = false;
    bool mts_tcp_notify_behind_push = false;
};

// A push of the relay session, as the mts sends it.
Bytes push_session_packet(uint32_t msg_id, const char* eid, bool v6 = false);

class FakeCloud {
public:
    FakeCloud(FakeCloudOptions options, const char* dsidx_host = "127.0.0.1");
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;

    uint16_t dsidx_udp_port() const;
    uint16_t dsidx_tcp_port() const;
    // Where the dms and the LAN answerer receive UDP, for a test that imitates them.
    vyx_sock_addr_t dms_udp() const;
    vyx_sock_addr_t lan_udp() const;
    // A datagram to the client as if from the mts, on the mts's own socket.
    void send_from_mts(ByteView packet);
    // The push over UDP to a client that the mts has not heard from over UDP; it then relays to it.
    void push_over_udp(const vyx_sock_addr_t& client, const char* eid);
    // What reached each server, such as "dsidx udp", "dms tcp", "mts udp connect", "mts tcp push resp",
    // "lan search", "relay udp", in order; and "mts tcp hung up".
    std::vector<std::string> seen() const;
    bool saw(const std::string& what) const;
    int count(const std::string& what) const;
    // The bytes of the first packet seen as `what` (a relayed datagram's are not kept); none before it
    // came.
    Bytes packet(const std::string& what) const;
    // Sends the answers held back so far, each server's latest.
    void release();
    // The client's trans port as the mts saw it.
    vyx_sock_addr_t mts_client() const;

private:
    void run();
    void on_udp(int server, const vyx_sock_addr_t& from, ByteView datagram);
    void on_tcp(int server, vyx_socket_ptr socket);
    void relay_tcp(vyx_socket_ptr client);
    void note(std::string what, ByteView packet);
    Bytes answer_dsidx(ByteView request);
    Bytes answer_dms(ByteView request);

    const FakeCloudOptions options_;
    // dsidx, dms, mts, lan
    vyx_socket_ptr udp_[4];
    vyx_socket_ptr tcp_[3];
    struct Seen {
        std::string what;
        Bytes packet;
    };
    struct Held {
        vyx_sock_addr_t to;
        Bytes answer;
    };

    mutable std::mutex lock_;
    std::vector<Seen> seen_;
    std::map<int, Held> held_;  // by server
    vyx_sock_addr_t mts_client_{};
    std::list<std::thread> relays_;
    std::list<vyx_socket_ptr> open_;
    std::vector<vyx_socket_ptr> queue_fillers_;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

}  // namespace vyx::test
