// The sizes that the layers of a session agree on.
#pragma once

#include <cstddef>

namespace vyx {

constexpr size_t kTrunkHeaderSize = 8;

// No trunk that the send queue cuts is longer; the peer is told so before the login.
constexpr size_t kMaxTrunkSize = 32768;
// The most that a trunk header's 24-bit length can say.
constexpr size_t kLargestTrunkSize = 0xFFFFFF;
// A buffer for one trunk is this much larger, so that the relay's prefix fits too.
constexpr size_t kTrunkBufferSlack = 64;

// Far above any frame or answer. A peer that announces more is broken or hostile.
constexpr size_t kMaxMessageSize = 64 * 1024 * 1024;

}  // namespace vyx
