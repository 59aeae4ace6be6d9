#include "vyxtp/session/traversal_addresses.h"

#include <algorithm>
#include <optional>

#include "wire/address.h"

namespace vyx {
namespace {

constexpr size_t kRawSize = 16;
constexpr uint8_t kRawFamily[] = {0x02, 0x00};
constexpr size_t kIpv4Size = 4;
constexpr size_t kIpv6Size = 16;

size_t ip_size(AddressFamily family) {
    switch (family) {
        case AddressFamily::kIpv4:
            return kIpv4Size;
        case AddressFamily::kIpv6:
            return kIpv6Size;
        default:
            return 0;
    }
}

// The length written, 0 for an address that has no such form.
size_t encode(const vyx_sock_addr_t& address, AddressForm form, std::span<uint8_t> out) {
    const size_t size = ip_size(address.family);
    if (size == 0 || (form == AddressForm::kRaw && address.family != AddressFamily::kIpv4)) return 0;
    std::ranges::fill(out, 0);
    if (form == AddressForm::kRaw) {
        std::ranges::copy(kRawFamily, out.begin());
    } else {
        write_big_endian(out.first<2>(), static_cast<uint16_t>(address.family));
    }
    write_big_endian(out.subspan<2, 2>(), address.port);
    std::copy_n(address.ip.begin(), size, out.begin() + 4);
    return form == AddressForm::kRaw ? kRawSize : 4 + size;
}

std::optional<vyx_sock_addr_t> decode(ByteView entry, AddressForm form) {
    vyx_sock_addr_t address;
    if (form == AddressForm::kWire) {
        if (vyxtp_decode_addr(entry, address) <= 0) return std::nullopt;
        return address;
    }
    if (entry.size() != kRawSize) return std::nullopt;
    ByteReader in(entry.subspan(2));
    address.family = AddressFamily::kIpv4;
    address.port = *in.be16();
    std::ranges::copy(*in.bytes(kIpv4Size), address.ip.begin());
    return address;
}

}  // namespace

EncodedAddresses::EncodedAddresses(std::span<const vyx_sock_addr_t> addresses, AddressForm form) {
    for (const vyx_sock_addr_t& address :
         addresses.first(std::min(addresses.size(), kMaxTraversalAddresses))) {
        const size_t size = encode(address, form, bytes_[count_]);
        if (size == 0) continue;
        fields_[count_] = {size, bytes_[count_].data()};
        ++count_;
    }
}

AddressList read_addresses(std::span<const ProtobufCBinaryData> entries, AddressForm form) {
    AddressList list;
    for (const ProtobufCBinaryData& entry : entries.first(std::min(entries.size(), kMaxTraversalAddresses))) {
        if (const auto address = decode(view_of(entry), form)) list.push(*address);
    }
    return list;
}

bool AddressList::push(const vyx_sock_addr_t& address) {
    if (count == items.size()) return false;
    items[count++] = address;
    return true;
}

}  // namespace vyx
