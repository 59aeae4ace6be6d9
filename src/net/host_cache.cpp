#include "net/host_cache.h"

#include <algorithm>

#include "kernel/clock.h"

namespace vyx {
namespace {

// Servers rarely move, and the old address is served for as long as no new one is known.
constexpr uint64_t kRefreshPeriodMs = 86'400'000;

// Each attempt costs a thread, which a dead name server holds for many seconds.
constexpr uint64_t kRetryPeriodMs = 60'000;

}  // namespace

HostCache::Answer HostCache::ask(std::string_view host) {
    Lock lock(mutex_);
    Entry& entry = entry_for(host);
    const uint64_t now = vyx_get_tick_ms();
    entry.created_ms = std::min(entry.created_ms, now);  // in case the clock went back

    const auto& address = entry.ipv4 ? entry.ipv4 : entry.ipv6;
    const bool due =
        vyx_timer_expired(entry.last_attempt_ms, address ? kRefreshPeriodMs : kRetryPeriodMs) == 1;
    return {address, now - entry.created_ms, due};
}

void HostCache::store(std::string_view host, const vyx_sock_addr_t& address) {
    Lock lock(mutex_);
    Entry& entry = entry_for(host);
    (address.family == AddressFamily::kIpv4 ? entry.ipv4 : entry.ipv6) = address;
}

HostCache::Entry& HostCache::entry_for(std::string_view host) {
    const auto known = entries_.find(host);
    if (known != entries_.end()) return known->second;
    return entries_.emplace(host, Entry{.created_ms = vyx_get_tick_ms()}).first->second;
}

}  // namespace vyx
