#include "platform/address.h"

#include <cstring>

#include "platform/native_socket.h"

namespace vyx::platform {
namespace {

// The forms of an address are copied into one another, since casting between them breaks the aliasing rules.
template <class Form>
Form read_as(const sockaddr* address) {
    Form form;
    std::memcpy(&form, address, sizeof form);
    return form;
}

template <class Form>
void store(NativeAddress& address, const Form& form) {
    std::memcpy(&address.storage, &form, sizeof form);
    address.length = sizeof form;
}

}  // namespace

int native(AddressFamily family) {
    if (family == AddressFamily::kIpv4) return AF_INET;
    if (family == AddressFamily::kIpv6) return AF_INET6;
    return AF_UNSPEC;
}

NativeAddress::NativeAddress(const vyx_sock_addr_t& address) {
    if (address.family == AddressFamily::kIpv4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port);
        std::memcpy(&v4.sin_addr, address.ip.data(), sizeof v4.sin_addr);
        store(*this, v4);
    } else if (address.family == AddressFamily::kIpv6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port);
        v6.sin6_scope_id = address.scope;
        std::memcpy(&v6.sin6_addr, address.ip.data(), sizeof v6.sin6_addr);
        store(*this, v6);
    } else {
        // Refused by every call. Linux would read a zeroed address as "anywhere" or "disconnect".
        length = 1;
    }
}

vyx_sock_addr_t from_native(const sockaddr* address) {
    const int family = read_as<sockaddr>(address).sa_family;
    vyx_sock_addr_t result;
    if (family == AF_INET) {
        const auto v4 = read_as<sockaddr_in>(address);
        result = {.family = AddressFamily::kIpv4, .port = ntohs(v4.sin_port)};
        std::memcpy(result.ip.data(), &v4.sin_addr, sizeof v4.sin_addr);
    } else if (family == AF_INET6) {
        const auto v6 = read_as<sockaddr_in6>(address);
        result = {.family = AddressFamily::kIpv6, .port = ntohs(v6.sin6_port), .scope = v6.sin6_scope_id};
        std::memcpy(result.ip.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    }
    return result;
}

void append_if_ip(std::vector<vyx_sock_addr_t>& addresses, const sockaddr* address) {
    if (!address) return;
    const vyx_sock_addr_t converted = from_native(address);
    if (converted.family != AddressFamily::kNone) addresses.push_back(converted);
}

std::optional<vyx_sock_addr_t> parse_address(const char* text) {
    for (AddressFamily family : {AddressFamily::kIpv4, AddressFamily::kIpv6}) {
        vyx_sock_addr_t address{.family = family};
        if (inet_pton(native(family), text, address.ip.data()) == 1) return address;
    }
    return std::nullopt;
}

std::string host_text(const vyx_sock_addr_t& address) {
    if (address.family == AddressFamily::kNone) return {};
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(native(address.family), address.ip.data(), text, sizeof text) ? text : "";
}

}  // namespace vyx::platform
