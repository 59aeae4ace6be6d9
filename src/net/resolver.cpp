#include "net/resolver.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "net/host_cache.h"
#include "net/name_service.h"
#include "net/nat64.h"

namespace vyx {
namespace {

// The longest name that DNS can carry.
constexpr size_t kMaxHostLength = 255;

// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"
constexpr size_t kMaxLiteralLength = 45;

// Short beside any round trip to a name server.
constexpr int kCachePollMs = 10;

// How often the worker sees whether a NAT64 probe is due.
constexpr int kWorkerTickMs = 100;

// The worker may be inside a look-up, which nothing can interrupt.
constexpr int kWorkerStopWaitMs = 1000;

// Each thread and each waiting caller holds a reference, so a release never pulls it from under them.
struct Resolver {
    explicit Resolver(const NameService& source) : names(source) {}

    const NameService names;
    HostCache cache;
    Nat64 nat64{names};
};

struct Service {
    vyx_mutex_t mutex;
    std::shared_ptr<Resolver> resolver;
    LoopThread worker;
};

std::shared_ptr<Resolver> current_resolver() {
    auto& service = immortal<Service>();
    Lock lock(service.mutex);
    return service.resolver;
}

// IPv4 comes first, since a waiting caller takes the first address it sees.
void look_up(Resolver& resolver, const std::string& host) {
    resolver.nat64.offer_probe_host(host);
    for (AddressFamily family : {AddressFamily::kIpv4, AddressFamily::kIpv6}) {
        const auto addresses = resolver.names.lookup_host(host.c_str(), family);
        if (!addresses.empty()) resolver.cache.store(host, addresses.front());
    }
}

bool start_lookup(const std::shared_ptr<Resolver>& resolver, std::string_view host) {
    const auto body = [resolver, name = std::string(host)] { look_up(*resolver, name); };
    return vyx_thread_create(body, "vyx_resol_dns") != nullptr;
}

// False when the caller has been stopped.
bool pause(const RunFlag* caller) {
    if (caller) return caller->sleep(kCachePollMs);
    platform::sleep_ms(kCachePollMs);
    return true;
}

std::optional<vyx_sock_addr_t> await_address(const std::shared_ptr<Resolver>& resolver, std::string_view host,
                                             uint64_t limit_ms, const RunFlag* caller) try {
    for (;;) {
        const auto answer = resolver->cache.ask(host);
        const bool failed = answer.lookup_due && !start_lookup(resolver, host);
        if (answer.address) return answer.address;
        if (failed || answer.age_ms >= limit_ms || !pause(caller)) return std::nullopt;
    }
} catch (const std::bad_alloc&) {
    return std::nullopt;
}

}  // namespace

int vyx_resol_init() {
    return vyx_resol_init_with({});
}

int vyx_resol_init_with(const NameService& names) try {
    auto& service = immortal<Service>();
    Lock lock(service.mutex);
    if (service.resolver) return 0;

    const auto resolver = std::make_shared<Resolver>(names);
    const auto work = [resolver](const RunFlag& flag) {
        while (flag.sleep(kWorkerTickMs)) resolver->nat64.reprobe_if_due();
    };
    if (!service.worker.start("vyx_resol_work", work)) return -1;
    service.resolver = resolver;
    return 0;
} catch (const std::bad_alloc&) {
    return -1;
}

void vyx_resol_release() {
    auto& service = immortal<Service>();
    Lock lock(service.mutex);
    service.worker.stop(kWorkerStopWaitMs);
    service.resolver.reset();
}

int vyx_resol_get_addr(vyx_sock_addr_t& out, std::string_view host, uint16_t port, int limit_ms,
                       const RunFlag* caller) {
    const auto resolver = current_resolver();
    // Windows would answer an empty name with this machine's own addresses.
    if (!resolver || host.empty() || host.size() > kMaxHostLength) return -1;
    if (vyx_resol_parse_ip(out, host, port) == 0) {
        out = resolver->nat64.translate(out);
        return 0;
    }
    const auto address = await_address(resolver, host, std::max(limit_ms, 0), caller);
    if (!address) return -1;
    out = *address;
    out.port = port;
    return 0;
}

int vyx_resol_parse_ip(vyx_sock_addr_t& out, std::string_view text, uint16_t port) {
    if (text.size() > kMaxLiteralLength) return -1;
    std::array<char, kMaxLiteralLength + 1> terminated{};
    std::ranges::copy(text, terminated.begin());
    const auto address = platform::parse_address(terminated.data());
    if (!address) return -1;
    out = *address;
    out.port = port;
    return 0;
}

}  // namespace vyx
