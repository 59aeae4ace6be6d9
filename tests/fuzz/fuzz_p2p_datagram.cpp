// The trans port's hole-punching datagram, from anyone on the network. What parses as a request is
// written out again, and must read back the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/message.h"

using namespace vyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto message = p2p_parse(ByteView(data, size));
    if (!message || message->type != P2pType::kRequest) return 0;
    const auto written = p2p_write_request(message->session, message->eid, message->role);
    const auto again = p2p_parse(written);
    if (!again || *again != *message) std::abort();
    return 0;
}
