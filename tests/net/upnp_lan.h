// The LAN that scripts/upnp-gateway makes for a test: this host, its gateway (miniupnpd) and the gateway's
// outside address; the test's control of the gateway, and the gateway's table as the test reads it.
#pragma once

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vyx::test {

constexpr const char* kRootDescription = "http://192.168.77.1:5000/rootDesc.xml";
constexpr const char* kHostAddress = "192.168.77.2";
constexpr const char* kOutsideAddress = "11.0.0.77";

// Whether the test runs under the script, which then lets it start, mute and stop the gateway.
inline bool upnp_gateway_available() {
    return std::getenv("VYX_UPNP_GATEWAY") != nullptr;
}

// Runs one of the script's commands ("start", "start refusing", "mute", "stop", ...): true when it worked.
[[nodiscard]] inline bool upnp_gateway(const std::string& command) {
    const char* control = std::getenv("VYX_UPNP_GATEWAY");
    return control && std::system((std::string(control) + " " + command).c_str()) == 0;
}

// The gateway's table, read and written by the test itself rather than through the manager's code.
class GatewayTable {
public:
    struct Entry {
        std::string protocol;
        uint16_t external_port = 0;
        std::string client;
        uint16_t internal_port = 0;
        std::string description;
        long lease_s = 0;
    };

    GatewayTable() {
        char lan[64] = {};
        reached_ = UPNP_GetIGDFromUrl(kRootDescription, &urls_, &data_, lan, sizeof lan) == 1;
    }
    ~GatewayTable() { FreeUPNPUrls(&urls_); }
    GatewayTable(const GatewayTable&) = delete;

    bool reached() const { return reached_; }

    std::vector<Entry> entries() const {
        std::vector<Entry> entries;
        for (int index = 0;; ++index) {
            char external[6] = {}, client[16] = {}, internal[6] = {}, protocol[4] = {}, description[80] = {},
                 enabled[4] = {}, remote[64] = {}, lease[16] = {};
            if (UPNP_GetGenericPortMappingEntry(urls_.controlURL, data_.first.servicetype,
                                                std::to_string(index).c_str(), external, client, internal,
                                                protocol, description, enabled, remote, lease) != 0) {
                return entries;
            }
            entries.push_back({protocol, static_cast<uint16_t>(std::atoi(external)), client,
                               static_cast<uint16_t>(std::atoi(internal)), description, std::atol(lease)});
        }
    }

    std::optional<Entry> udp(uint16_t external_port) const {
        for (Entry& entry : entries()) {
            if (entry.protocol == "UDP" && entry.external_port == external_port) return entry;
        }
        return std::nullopt;
    }

    // The UDP mapping of `internal_port` on this host.
    std::optional<Entry> udp_to(uint16_t internal_port) const {
        for (Entry& entry : entries()) {
            if (entry.protocol == "UDP" && entry.internal_port == internal_port) return entry;
        }
        return std::nullopt;
    }

    int add(const char* protocol, uint16_t external_port, uint16_t internal_port) const {
        return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype,
                                   std::to_string(external_port).c_str(),
                                   std::to_string(internal_port).c_str(), kHostAddress, "another program",
                                   protocol, nullptr, "3600");
    }

    int remove(const char* protocol, uint16_t external_port) const {
        return UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype,
                                      std::to_string(external_port).c_str(), protocol, nullptr);
    }

private:
    UPNPUrls urls_{};
    IGDdatas data_{};
    bool reached_ = false;
};

}  // namespace vyx::test
