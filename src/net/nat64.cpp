#include "net/nat64.h"

#include <algorithm>
#include <new>

#include "kernel/clock.h"

namespace vyx {
namespace {

// How long a change of network may go unnoticed.
constexpr uint64_t kReprobePeriodMs = 10'000;

constexpr size_t kIpv4Bytes = 4;
constexpr size_t kPrefixBytes = 12;

bool is_ipv4(const vyx_sock_addr_t& address) {
    return address.family == AddressFamily::kIpv4;
}

// A machine has loopback and link-local addresses even where there is no IPv4 network.
bool is_routable_ipv4(const vyx_sock_addr_t& address) {
    const bool loopback = address.ip[0] == 127;
    const bool link_local = address.ip[0] == 169 && address.ip[1] == 254;
    return is_ipv4(address) && !loopback && !link_local;
}

}  // namespace

void Nat64::offer_probe_host(const std::string& host) {
    Lock first_probe(probe_mutex_);
    if (Lock lock(mutex_); last_probe_ms_) return;
    probe_host_ = host;
    probe();
}

void Nat64::reprobe_if_due() {
    if (Lock lock(mutex_); !last_probe_ms_ || vyx_timer_expired(*last_probe_ms_, kReprobePeriodMs) != 1)
        return;
    probe();
}

vyx_sock_addr_t Nat64::translate(const vyx_sock_addr_t& address) {
    Lock lock(mutex_);
    if (!prefix_ || !is_ipv4(address)) return address;
    vyx_sock_addr_t mapped{.family = AddressFamily::kIpv6, .port = address.port, .ip = prefix_->ip};
    std::copy_n(address.ip.begin(), kIpv4Bytes, mapped.ip.begin() + kPrefixBytes);
    return mapped;
}

void Nat64::probe() {
    const auto prefix = find_prefix();
    Lock lock(mutex_);
    prefix_ = prefix;
    last_probe_ms_ = vyx_get_tick_ms();
}

// An IPv6 answer alone proves little: a dual-stack network gives those too, and there a wrong guess would
// turn every IPv4 literal into nonsense.
std::optional<vyx_sock_addr_t> Nat64::find_prefix() const try {
    const auto answers = names_.lookup_host(probe_host_.c_str(), AddressFamily::kNone);
    if (answers.empty() || std::ranges::any_of(answers, is_ipv4)) return std::nullopt;
    const auto own = names_.local_addresses();
    if (!own || std::ranges::any_of(*own, is_routable_ipv4)) return std::nullopt;
    return answers.front();
} catch (const std::bad_alloc&) {
    return std::nullopt;  // like any failed probe; the thread must live to make the next one
}

}  // namespace vyx
