// Included by every test program that opens reliable-UDP sockets: the program ends only once the
// library has collected every socket, and fails if that does not happen. Besides checking that closing
// frees them all, this keeps the library's receive threads from polling while the process exits, where
// Wine's process teardown can deadlock.
#pragma once

#include <gtest/gtest.h>

#include "support/support.h"
#include "udt/api.h"

namespace vyx::test {

class UdtSocketsCollected : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return UDT::socketCount() == 0; }))
            << UDT::socketCount() << " reliable-UDP sockets outlive the program's tests";
    }
};

inline ::testing::Environment* const g_udt_sockets_collected =
    ::testing::AddGlobalTestEnvironment(new UdtSocketsCollected);

}  // namespace vyx::test
