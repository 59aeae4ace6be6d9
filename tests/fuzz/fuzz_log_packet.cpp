// A datagram on the log service's port, from the allowed host: a tool's registration, as the service
// reads it and then as its subscription takes it.
#include <cstdint>
#include <cstdlib>

#include "client/logserv/log_serv.h"
#include "client/logserv/subscription.h"

using namespace vyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto level = parse_log_registration(ByteView(data, size));
    if (!level) return 0;
    LogSubscription subscription;
    const vyx_sock_addr_t tool{.family = AddressFamily::kIpv4, .port = 16414, .ip = {127, 0, 0, 1}};
    const auto forwarding = subscription.on_register(tool, *level, 1000);
    if (forwarding && (*forwarding < VYXC_LOG_ALL || *forwarding > VYXC_LOG_NONE)) std::abort();
    if (subscription.on_tick(1000 + kLogServLapseMs + 1) && subscription.subscribed()) std::abort();
    return 0;
}
