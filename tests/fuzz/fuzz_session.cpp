// The session as the kit's client side runs it, plain: the device's stream from its answer to the login
// on, through the streams and rpcs that follow.
#include "fuzz/session_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vyx::fuzz::drive_session(data, size, {});
}
