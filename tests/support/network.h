// The network layer, for the tests that use it.
#pragma once

#include "net/socket.h"
#include "support/network.h"
#include "support/support.h"

namespace vyx::test {

// Starts the network layer and keeps it for the program's life, as the records that the reliable-UDP
// library and the resolver make of their peers are kept, so that they count as part of the start and
// not as leaks of a test. Stopped once every test has run, with whatever other users it has then, such
// as simulated devices. 0, or the start's error.
inline int hold_network() {
    static const int result = [] {
        const int started = vyx_net_init();
        if (started == 0) at_end_of_tests(vyx_net_stop);
        return started;
    }();
    return result;
}

}  // namespace vyx::test
