// On an IPv6-only network, IPv4 hosts are reached through a gateway, at their address behind a 96-bit
// prefix. The network's name server gives that prefix away when it is asked for such a host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/thread.h"
#include "net/name_service.h"

namespace vyx {

// Any thread may use it. Probing blocks on the name service; translate() never waits for that.
class Nat64 {
public:
    explicit Nat64(const NameService& names) : names_(names) {}

    // The first host offered becomes the probe host. No caller returns before it has been probed.
    void offer_probe_host(const std::string& host);

    // The machine may move to another network at any time, so this is called over and over.
    void reprobe_if_due();

    // Where to reach `address` from the network last seen.
    vyx_sock_addr_t translate(const vyx_sock_addr_t& address);

private:
    void probe();
    std::optional<vyx_sock_addr_t> find_prefix() const;

    const NameService& names_;

    vyx_mutex_t probe_mutex_;  // held throughout a first probe; taken before mutex_
    std::string probe_host_;   // never changes once last_probe_ms_ is set

    vyx_mutex_t mutex_;
    std::optional<uint64_t> last_probe_ms_;
    std::optional<vyx_sock_addr_t> prefix_;  // set only on an IPv6-only network
};

}  // namespace vyx
