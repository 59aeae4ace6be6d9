#include "wire/server_entry.h"

#include <algorithm>

#include "platform/address.h"

namespace vyx {
namespace {

// Numeric text for exactly four or sixteen address bytes; empty for any other number of them.
std::string numeric_host(AddressFamily family, const ProtobufCBinaryData& bytes) {
    const size_t expected = family == AddressFamily::kIpv4 ? 4 : 16;
    if (bytes.len != expected || !bytes.data) return {};
    vyx_sock_addr_t address{.family = family};
    std::copy_n(bytes.data, expected, address.ip.begin());
    std::string text = platform::host_text(address);
    return text.substr(0, text.find('%'));  // a scope has no meaning on another machine
}

}  // namespace

void vyx_sdk_set_server_entry(vyx_server_entry_t* entry, const char* eid, const Vyxp__Base__Address* address,
                              uint32_t port, uint32_t second_port) {
    if (!entry || !address) return;
    copy_text(entry->name, eid ? eid : "");
    entry->port = port;
    entry->second_port = second_port;
    entry->host = {};
    switch (address->addr_case) {
        case VYXP__BASE__ADDRESS__ADDR_HOSTNAME:
            copy_text(entry->host, address->hostname ? address->hostname : "");
            break;
        case VYXP__BASE__ADDRESS__ADDR_IPV4:
            copy_text(entry->host, numeric_host(AddressFamily::kIpv4, address->ipv4));
            break;
        case VYXP__BASE__ADDRESS__ADDR_IPV6:
            copy_text(entry->host, numeric_host(AddressFamily::kIpv6, address->ipv6));
            break;
        default:
            break;
    }
}

}  // namespace vyx
