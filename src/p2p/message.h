// The one datagram of hole punching, all integers big-endian:
//
//   [01 09 03 00][BE32 44][BE16 10000][BE16 type][BE32 session][32 bytes eid, zero-padded][role][3 zero]
//
// A request is those 52 bytes. A response is the request that came in, as long as it was, with its type
// changed, so it carries the requester's role.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/bytes.h"

namespace vyx {

constexpr size_t kP2pEidSize = 32;
using P2pEid = std::array<uint8_t, kP2pEidSize>;

constexpr size_t kP2pRequestSize = 52;
// Everything up to the role byte, which older peers leave out.
constexpr size_t kP2pMinMessageSize = 48;
// What a response copies back of a request at most: a larger datagram must not turn us into an amplifier.
constexpr size_t kP2pMaxResponseSize = 256;

// The word that follows the packet header in every message.
constexpr uint16_t kP2pMagic = 10000;

enum class P2pType : uint16_t { kRequest = 0x6001, kResponse = 0x6002 };

struct P2pMessage {
    P2pType type;
    uint32_t session;
    P2pEid eid;
    uint8_t role;  // 0 when the datagram ends before it

    bool operator==(const P2pMessage&) const = default;
};

// The first 32 bytes of `eid`, zero-padded.
P2pEid p2p_eid(std::string_view eid);

std::array<uint8_t, kP2pRequestSize> p2p_write_request(uint32_t session, const P2pEid& eid, uint8_t role);

// Nothing unless the datagram is one of ours. Its length word is not judged: peers fill it loosely.
std::optional<P2pMessage> p2p_parse(ByteView datagram);

// Where a response's type goes, when it is made from the request in place.
constexpr size_t kP2pTypeOffset = 10;

}  // namespace vyx
