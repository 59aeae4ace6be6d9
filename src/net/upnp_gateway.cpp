#include "net/upnp_gateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/portlistingparse.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <charconv>
#include <cstring>

// UPNP_GetValidIGD changed between these two; each later version is to be read before it is allowed.
#if !defined(MINIUPNPC_API_VERSION) || MINIUPNPC_API_VERSION < 17 || MINIUPNPC_API_VERSION > 18
#error "the UPnP gateway needs miniupnpc of API version 17 or 18"
#endif

namespace vyx::upnp {
namespace {

// Asked for in this order: the gateway itself first, then its two kinds of connection service, then any
// root device, for gateways that answer nothing more specific.
const char* const kDeviceTypes[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice",
    nullptr,
};

// The gateway is the first router on the way; two hops leave room for a bridge that counts as one.
constexpr unsigned char kMulticastTtl = 2;
constexpr int kIpv4Only = 0;
constexpr int kStopAtFirstTypeAnswered = 0;

constexpr const char* kUdp = "UDP";
constexpr const char* kLastPort = "65535";
constexpr const char* kAnyRemoteHost = "";

// Room for any address text, an IPv6 one included.
constexpr size_t kAddressTextSize = 64;

struct DeviceListDeleter {
    void operator()(UPNPDev* devices) const { freeUPNPDevlist(devices); }
};
using DeviceList = std::unique_ptr<UPNPDev, DeviceListDeleter>;

// A field that the library fills: cut at its NUL, or at its last byte if it has none.
template <size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N - 1));
}

// 0 for anything but a port number.
uint16_t port_number(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 0xFFFF) return 0;
    return static_cast<uint16_t>(value);
}

GatewayStatus choose(UPNPDev* devices, UPNPUrls& urls, IGDdatas& data, char (&lan)[kAddressTextSize]) {
#if MINIUPNPC_API_VERSION >= 18
    // This version tells apart a gateway whose outside address is a reserved one, and counts from there
    // on one higher. Such a gateway is still connected: whether its address helps is the peer's to find.
    char wan[kAddressTextSize] = {};
    switch (UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan, wan, sizeof wan)) {
        case 1:
        case 2:
            return GatewayStatus::kConnected;
        case 3:
            return GatewayStatus::kNotConnected;
        case 4:
            return GatewayStatus::kNotAGateway;
        default:
            return GatewayStatus::kNone;
    }
#else
    switch (UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan)) {
        case 1:
            return GatewayStatus::kConnected;
        case 2:
            return GatewayStatus::kNotConnected;
        case 3:
            return GatewayStatus::kNotAGateway;
        default:
            return GatewayStatus::kNone;
    }
#endif
}

}  // namespace

std::unique_ptr<Gateway> Gateway::find(int wait_ms) {
    int error = 0;
    const DeviceList devices(upnpDiscoverDevices(kDeviceTypes, wait_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY,
                                                 kIpv4Only, kMulticastTtl, &error, kStopAtFirstTypeAnswered));
    if (!devices) return nullptr;
    auto gateway = std::make_unique<Gateway>();
    char lan[kAddressTextSize] = {};
    // The gateway keeps copies of what it needs from the device list.
    gateway->status_ = choose(devices.get(), *gateway->urls_, *gateway->data_, lan);
    gateway->lan_address_ = field_text(lan);
    return gateway;
}

Gateway::Gateway() : urls_(std::make_unique<UPNPUrls>()), data_(std::make_unique<IGDdatas>()) {}

Gateway::~Gateway() {
    FreeUPNPUrls(urls_.get());
}

int Gateway::external_address(std::string& text) const {
    char address[kAddressTextSize] = {};
    const int error = UPNP_GetExternalIPAddress(urls_->controlURL, data_->first.servicetype, address);
    text = error == 0 ? field_text(address) : std::string();
    return error;
}

MappingList Gateway::list_udp_mappings(uint16_t first_port, int max_count) const {
    PortMappingParserData data{};
    MappingList list;
    list.error = UPNP_GetListOfPortMappings(urls_->controlURL, data_->first.servicetype,
                                            std::to_string(first_port).c_str(), kLastPort, kUdp,
                                            std::to_string(max_count).c_str(), &data);
    try {
        for (const ::PortMapping* item = data.l_head; list.error == 0 && item; item = item->l_next) {
            // A listing that the library cannot read, such as one in a CDATA section, gives entries with
            // nothing in them.
            if (item->externalPort == 0 || item->internalClient[0] == '\0') continue;
            list.mappings.push_back({item->externalPort, item->internalPort, field_text(item->internalClient),
                                     field_text(item->protocol), field_text(item->description)});
        }
    } catch (...) {
        FreePortListing(&data);
        throw;
    }
    FreePortListing(&data);
    return list;
}

int Gateway::mapping_at(int index, PortMapping& mapping) const {
    char external_port[6] = {};
    char client[kAddressTextSize] = {};
    char internal_port[6] = {};
    char protocol[4] = {};
    char description[80] = {};
    char enabled[4] = {};
    char remote_host[64] = {};
    char lease[16] = {};
    const int error = UPNP_GetGenericPortMappingEntry(
        urls_->controlURL, data_->first.servicetype, std::to_string(index).c_str(), external_port, client,
        internal_port, protocol, description, enabled, remote_host, lease);
    if (error != 0) return error;
    mapping = {port_number(field_text(external_port)), port_number(field_text(internal_port)),
               field_text(client), field_text(protocol), field_text(description)};
    return 0;
}

int Gateway::add_udp_mapping(uint16_t external_port, uint16_t internal_port, const std::string& description,
                             uint32_t lease_s) const {
    return UPNP_AddPortMapping(urls_->controlURL, data_->first.servicetype,
                               std::to_string(external_port).c_str(), std::to_string(internal_port).c_str(),
                               lan_address_.c_str(), description.c_str(), kUdp, kAnyRemoteHost,
                               std::to_string(lease_s).c_str());
}

int Gateway::delete_udp_mapping(uint16_t external_port) const {
    return UPNP_DeletePortMapping(urls_->controlURL, data_->first.servicetype,
                                  std::to_string(external_port).c_str(), kUdp, kAnyRemoteHost);
}

const char* error_text(int error) {
    const char* text = strupnperror(error);
    return text ? text : "unknown error";
}

}  // namespace vyx::upnp
