// The session as the kit's accepting side runs it, on a new direct path or a connection that the peer
// made: the peer's login, plain or encrypted, then its streams and requests. The input's first byte is
// odd for an encrypted session; the rest is as the other session targets take it.
#include "fuzz/session_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    return vyx::fuzz::drive_session(data + 1, size - 1, {.accepting = true, .encrypted = (data[0] & 1) != 0});
}
