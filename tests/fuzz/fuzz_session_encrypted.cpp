// The session as the kit's client side runs it, encrypted: the device's public key, the answer to the
// encrypted login, and then trunks under the session key, which here is the fixed one.
#include "fuzz/session_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vyx::fuzz::drive_session(data, size, {.encrypted = true});
}
