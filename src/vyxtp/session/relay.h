// On a TCP relay each trunk travels inside one of the relay's packets, and the relay has a message of
// its own, which says that our time is up.
#pragma once

#include <array>

#include "vyxtp/session/context.h"
#include "wire/packet.h"

namespace vyx {

// [packet header][BE32 relay session]
constexpr size_t kRelayPrefixSize = kPkgHeaderSize + sizeof(uint32_t);
using RelayPrefix = std::array<uint8_t, kRelayPrefixSize>;

RelayPrefix relay_prefix(uint32_t relay_session, size_t trunk_size);

// In both, `bytes` start with a whole packet header.
bool is_relayed_trunk(ByteView bytes);
// Handles the relay's own message. Its length, 0 when it is not complete yet, or -1 when it is none.
int read_relay_message(vyx_vyxtp_ctx_t& ctx, ByteView bytes);

}  // namespace vyx
