// lab_mappings: lists the UDP port mappings of the LAN's internet gateway, one a line, as
// "EXTERNAL_PORT INTERNAL_CLIENT:INTERNAL_PORT DESCRIPTION", through the kit's own UPnP client. Exits with
// 1 when no gateway answers or it cannot be read.
#include <cstdio>

#include "net/upnp_gateway.h"

int main() {
    const auto gateway = vyx::upnp::Gateway::find(1000);
    using vyx::upnp::GatewayStatus;
    if (!gateway || (gateway->status() != GatewayStatus::kConnected &&
                     gateway->status() != GatewayStatus::kNotConnected)) {
        std::fprintf(stderr, "lab_mappings: no internet gateway answered\n");
        return 1;
    }
    for (int index = 0;; ++index) {
        vyx::upnp::PortMapping mapping;
        const int error = gateway->mapping_at(index, mapping);
        if (error == vyx::upnp::kErrorArrayIndexInvalid) break;
        if (error != 0) {
            std::fprintf(stderr, "lab_mappings: the gateway's mapping %d cannot be read: %s\n", index,
                         vyx::upnp::error_text(error));
            return 1;
        }
        if (mapping.protocol != "UDP") continue;
        std::printf("%u %s:%u %s\n", mapping.external_port, mapping.internal_client.c_str(),
                    mapping.internal_port, mapping.description.c_str());
    }
    return 0;
}
