// Included by every test program that opens reliable-UDP sockets: the program ends only once the
// library has collected every socket, and fails if that does not happen. Besides checking that closing
// frees them all, this keeps the library's receive threads from polling while the process exits, where
// Wine's process teardown can deadlock.
#pragma once

#include <gtest/gtest.h>

#include "kernel/clock.h"
#include "support/support.h"
#include "udt/api.h"

namespace vyx::test {

class UdtSocketsCollected : public ::testing::Environment {
public:
    void TearDown() override {
        // Every socket closed by its owner, in real time: one left open would go only once its peer
        // stopped answering, and moving the clock on could make that happen.
        EXPECT_TRUE(eventually([] { return UDT::openSocketCount() == 0; }))
            << UDT::openSocketCount() << " reliable-UDP sockets are still open at the program's end";
        // A closed socket whose last data its peer never acknowledged, as when a camera's process ends
        // right after the kit's close, lingers until it finds the peer dead, some 50 s of the kit's
        // clock on: the clock is moved on for it.
        EXPECT_TRUE(eventually([] {
            if (UDT::socketCount() == 0) return true;
            vyx_clock_shift(100);
            return false;
        })) << UDT::socketCount()
            << " reliable-UDP sockets outlive the program's tests";
    }
};

inline ::testing::Environment* const g_udt_sockets_collected =
    ::testing::AddGlobalTestEnvironment(new UdtSocketsCollected);

}  // namespace vyx::test
