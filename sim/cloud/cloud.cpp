/*
 * Builds a cloud from servers that share one State, and gives the caller a handle to add devices,
 * change how servers behave and read what they recorded. One constructor makes the servers region
 * by region and starts them once all exist; the other makes none and passes devices on through a
 * link to a gate. The device table and the records are used here under the state's lock.
 */
#include "sim/cloud/cloud.h"

#include <stdexcept>

#include "sim/cloud/server.h"

namespace vyx::sim {
namespace {

// Each region on addresses of its own, NETWORK.<10 + region>.<server>, with the servers of a kind together.
std::string host_in(const std::string& network, size_t region, int first, int index) {
    // For the second region (1), first 31 and index 2, this gives NETWORK.11.33.
    return network + "." + std::to_string(10 + region) + "." + std::to_string(first + index);
}

constexpr int kKvrHost = 1;
// The first host numbers leave room for 20 dsidx, 10 dms and 10 mts servers in a region; beyond
// that a kind runs into the next one's addresses, as an eleventh dms would at 31 + 10 = 41.
constexpr int kDsidxHosts = 11;
constexpr int kDmsHosts = 31;
constexpr int kMtsHosts = 41;
constexpr int kEtsHosts = 51;
constexpr const char* kGateHost = "9.1";

// The kit's kvr table has one port for all its hosts, which another program may hold on one of them.
constexpr int kKvrPortTries = 32;

}  // namespace

Cloud::Cloud(CloudOptions options) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.options = std::move(options);
    // The loop below ends only once there is a server, so without a region it would never end.
    if (state.options.regions.empty()) throw std::invalid_argument("a cloud has at least one region");
    const std::string& network = state.options.network;
    state.forger_host = network + ".9.9";
    state.forger = bind_udp(state.forger_host, 0, state.forger_address);
    if (!state.forger) throw std::runtime_error("cannot bind UDP on " + state.forger_host);
    const auto& regions = state.options.regions;
    for (int tries = 0; state.servers.empty(); ++tries) {
        try {
            for (size_t r = 0; r < regions.size(); ++r) {
                state.servers.push_back(
                    make_kvr(state, regions[r], host_in(network, r, kKvrHost, 0), state.kvr_port));
                // The port that the first kvr got is asked for by those of the other regions, so
                // that all share one.
                state.kvr_port = state.servers.back()->tcp_address().port;
            }
        } catch (const std::runtime_error&) {
            // One host without the port spoils the whole set: every kvr made so far goes, and the
            // next try starts from a free port. The last try passes the error on.
            state.servers.clear();
            state.kvr_port = 0;
            if (tries + 1 == kKvrPortTries) throw;
        }
    }
    for (size_t r = 0; r < regions.size(); ++r) {
        const RegionOptions& region = regions[r];
        // Both levels are numbered in one run: with 2 of the first and 3 of the second, i goes
        // from 0 to 4 and the hosts from 11 to 15.
        for (int i = 0; i < region.dsidx_1st + region.dsidx_2nd; ++i) {
            state.servers.push_back(make_dsidx(state, region, i, host_in(network, r, kDsidxHosts, i)));
        }
        for (int i = 0; i < region.dms; ++i)
            state.servers.push_back(make_dms(state, region, i, host_in(network, r, kDmsHosts, i)));
        for (int i = 0; i < region.mts; ++i)
            state.servers.push_back(make_mts(state, region, i, host_in(network, r, kMtsHosts, i)));
        for (int i = 0; i < region.ets; ++i)
            state.servers.push_back(make_ets(state, region, i, host_in(network, r, kEtsHosts, i)));
    }
    if (state.options.gate)
        state.servers.push_back(make_gate(state, regions.front(), network + "." + kGateHost));
    // Started only now, so that no server runs while the list is still growing.
    for (const auto& server : state.servers) server->start();
}

Cloud::Cloud(const vyx_sock_addr_t& gate) : state_(std::make_unique<State>()) {
    // With no regions and no servers, kvr_hosts and gate have nothing to give; only adding and
    // removing devices goes through the link.
    state_->options.regions.clear();
    state_->link = make_gate_link(gate);
}

Cloud::~Cloud() {
    state_->link.reset();
    // All are stopped before the first is destroyed, since they work on the state they share.
    for (const auto& server : state_->servers) server->stop();
}

std::optional<vyx_sock_addr_t> Cloud::gate() const {
    for (const auto& server : state_->servers) {
        if (server->kind() == ServerKind::kGate) return server->tcp_address();
    }
    return std::nullopt;
}

std::vector<std::string> Cloud::kvr_hosts() const {
    std::vector<std::string> hosts;
    for (const RegionOptions& region : state_->options.regions) {
        // front() needs a kvr in every region, which the constructor sees to.
        hosts.push_back(state_->of(ServerKind::kKvr, region.code).front()->host());
    }
    return hosts;
}

uint16_t Cloud::kvr_port() const {
    return state_->kvr_port;
}

std::vector<ServerAddress> Cloud::servers(ServerKind kind, uint16_t region) const {
    std::vector<ServerAddress> found;
    for (const Server* server : state_->of(kind, region)) found.push_back(server->address());
    return found;
}

std::string Cloud::forger_host() const {
    return state_->forger_host;
}

void Cloud::add_device(CloudDevice device) {
    if (state_->link) return state_->link->add_device(std::move(device));
    const std::lock_guard guard(state_->lock);
    // Copied first, because the device is moved from below.
    const std::string eid = device.info.eid;
    if (device.region == 0) device.region = state_->options.regions.front().code;
    // Adding an eid again replaces its entry and puts it back online.
    state_->devices[eid] = {std::move(device), true};
}

void Cloud::remove_device(const std::string& eid) {
    if (state_->link) return state_->link->remove_device(eid);
    const std::lock_guard guard(state_->lock);
    state_->devices.erase(eid);
}

void Cloud::set_online(const std::string& eid, bool online) {
    const std::lock_guard guard(state_->lock);
    const auto found = state_->devices.find(eid);
    // An eid that is not registered is passed over in silence.
    if (found != state_->devices.end()) found->second.online = online;
}

void Cloud::set_conn_protocol(const std::string& eid, uint32_t conn_protocol) {
    const std::lock_guard guard(state_->lock);
    const auto found = state_->devices.find(eid);
    if (found != state_->devices.end()) found->second.device.conn_protocol = conn_protocol;
}

void Cloud::set_mode(ServerKind kind, Mode mode) {
    for (const auto& server : state_->servers) {
        if (server->kind() == kind) server->mode = mode;
    }
}

void Cloud::set_mode(ServerKind kind, uint16_t region, int index, Mode mode) {
    const auto servers = state_->of(kind, region);
    // The sign is checked before the cast, which would turn -1 into a huge index. With two
    // servers, 0 and 1 are accepted.
    if (index < 0 || static_cast<size_t>(index) >= servers.size()) throw std::out_of_range("no such server");
    servers[static_cast<size_t>(index)]->mode = mode;
}

void Cloud::block_udp(bool blocked) {
    state_->udp_blocked = blocked;
}

void Cloud::offer_lan(bool offered) {
    state_->lan_offered = offered;
}

void Cloud::forge_answers(bool forged) {
    state_->forged = forged;
}

void Cloud::limit_relay(uint64_t ms) {
    state_->relay_limit_ms = ms;
}

void Cloud::answer_statistics_with(uint32_t err_code) {
    state_->statistics_err_code = err_code;
}

std::vector<std::string> Cloud::received() const {
    const std::lock_guard guard(state_->lock);
    // Returned as a copy made under the lock, so the caller can read it while servers go on adding
    // lines.
    return state_->lines;
}

std::vector<Bytes> Cloud::packets(ServerKind kind) const {
    const std::lock_guard guard(state_->lock);
    std::vector<Bytes> found;
    for (const auto& [of, packet] : state_->packets) {
        // Keeps the order in which the packets were recorded.
        if (of == kind) found.push_back(packet);
    }
    return found;
}

std::vector<Bytes> Cloud::statistics() const {
    const std::lock_guard guard(state_->lock);
    return state_->statistics;
}

std::vector<std::string> Cloud::relayed() const {
    const std::lock_guard guard(state_->lock);
    return state_->relayed;
}

}  // namespace vyx::sim
