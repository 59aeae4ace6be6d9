// The session as the kit's client side runs it through a TCP relay: every trunk inside a relay packet,
// and the relay's own message among them.
#include "fuzz/session_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vyx::fuzz::drive_session(data, size, {.relayed = true});
}
