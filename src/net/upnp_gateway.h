// The internet gateway of the LAN, as miniupnpc reaches it: discovery, the choice of gateway, and the
// few actions that the port-mapping manager takes. This is the only file that knows miniupnpc, so the
// differences between its API versions end here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct UPNPUrls;
struct IGDdatas;

namespace vyx::upnp {

// One mapping as the gateway lists it.
struct PortMapping {
    uint16_t external_port = 0;
    uint16_t internal_port = 0;
    std::string internal_client;
    std::string protocol;
    std::string description;
};

// What miniupnpc said of the devices that answered, in the numbers of its API 17.
enum class GatewayStatus : int {
    kNone = 0,          // no device, or none that describes itself readably
    kConnected = 1,     // an internet gateway with its outside link up
    kNotConnected = 2,  // an internet gateway that says its outside link is down
    kNotAGateway = 3,   // a UPnP device, but no internet gateway
};

// The outcome of a list of mappings: 0, or miniupnpc's or the gateway's error code.
struct MappingList {
    int error = 0;
    std::vector<PortMapping> mappings;
};

// A gateway chosen among the devices that answered a discovery. Each call blocks on the gateway.
class Gateway {
public:
    // Searches over IPv4 for internet gateways, waits `wait_ms` for answers and chooses among the devices
    // that answered; null when none did. The gateway is usable when its status is kConnected or
    // kNotConnected.
    static std::unique_ptr<Gateway> find(int wait_ms);

    Gateway();
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    GatewayStatus status() const { return status_; }
    // The address of this host on the way to the gateway.
    const std::string& lan_address() const { return lan_address_; }

    // 0 with the gateway's outside address as it sent it, or an error code.
    int external_address(std::string& text) const;
    // The UDP mappings of external ports from `first_port` up, at most `max_count`, in one request; those
    // that the gateway gave but the library could not read are left out.
    MappingList list_udp_mappings(uint16_t first_port, int max_count) const;
    // The mapping at `index` of the gateway's table: 0, or an error code, 713 past the end.
    int mapping_at(int index, PortMapping& mapping) const;
    // A UDP mapping of `external_port` to `internal_port` of this host, for `lease_s` seconds.
    int add_udp_mapping(uint16_t external_port, uint16_t internal_port, const std::string& description,
                        uint32_t lease_s) const;
    int delete_udp_mapping(uint16_t external_port) const;

private:
    std::unique_ptr<UPNPUrls> urls_;
    std::unique_ptr<IGDdatas> data_;
    GatewayStatus status_ = GatewayStatus::kNone;
    std::string lan_address_;
};

// miniupnpc's text for an error code; never null.
const char* error_text(int error);

// Error codes of the gateway's own.
constexpr int kErrorInvalidArgs = 402;
constexpr int kErrorActionFailed = 501;
constexpr int kErrorArrayIndexInvalid = 713;

}  // namespace vyx::upnp
