// The library's clock in microseconds, moved by hand, for tests of what it times. The engine's timer
// ticks follow the kit's clock instead (vyx_clock_shift).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "udt/hooks.h"

namespace VYX_UDT::test {

inline std::atomic<uint64_t> g_now_us = 1'000'000;

inline uint64_t hand_clock() {
    return g_now_us;
}

class ClockedTest : public ::testing::Test {
protected:
    void SetUp() override { udt_clock_hook = hand_clock; }
    void TearDown() override { udt_clock_hook = nullptr; }
};

}  // namespace VYX_UDT::test
