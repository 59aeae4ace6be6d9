// A socket address inside a session message: [BE16 family][BE16 port][4 or 16 address bytes].
#pragma once

#include "kernel/bytes.h"
#include "platform/address.h"

namespace vyx {

// Decodes the address at the front of `bytes` and returns how many it took. 0 when it is cut short and
// -1 for an unknown family; both leave `out` zeroed.
int vyxtp_decode_addr(ByteView bytes, vyx_sock_addr_t& out);

}  // namespace vyx
