// Addresses inside the traversal messages, in the two forms that they travel in:
//
//   raw   the 16 bytes of an IPv4 socket address as it lies in memory: 02 00, BE16 port, the 4 address
//         bytes, 8 zeros. Only IPv4 has it; a reader takes only the port and the address.
//   wire  [BE16 family][BE16 port][4 or 16 address bytes]
#pragma once

#include <array>
#include <span>

#include "vyxtp/session/vyxtp.h"
#include "wire/message.h"

namespace vyx {

enum class AddressForm { kRaw, kWire };

// One repeated bytes field of a message that we send, and the storage that its entries point into.
class EncodedAddresses {
public:
    // Addresses that have no such form are left out, and any beyond kMaxTraversalAddresses.
    EncodedAddresses(std::span<const vyx_sock_addr_t> addresses, AddressForm form);
    EncodedAddresses(const EncodedAddresses&) = delete;
    EncodedAddresses& operator=(const EncodedAddresses&) = delete;

    // For the field and its count.
    ProtobufCBinaryData* fields() { return count_ > 0 ? fields_.data() : nullptr; }
    size_t count() const { return count_; }

private:
    static constexpr size_t kLargestForm = 20;

    std::array<std::array<uint8_t, kLargestForm>, kMaxTraversalAddresses> bytes_{};
    std::array<ProtobufCBinaryData, kMaxTraversalAddresses> fields_{};
    size_t count_ = 0;
};

// The first kMaxTraversalAddresses entries of a received field. An entry that is not an address of
// that form is left out: it is nowhere to send to.
AddressList read_addresses(std::span<const ProtobufCBinaryData> entries, AddressForm form);

}  // namespace vyx
