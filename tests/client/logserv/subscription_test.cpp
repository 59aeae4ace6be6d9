#include "client/logserv/subscription.h"

#include <optional>

#include "support/support.h"

namespace vyx {
namespace {

constexpr uint64_t kStart = 1'000'000;

const vyx_sock_addr_t kTool = test::loopback(4000);
const vyx_sock_addr_t kOtherTool = test::loopback(4001);

TEST(LogSubscription, ForwardsFromTheRegisteredLevelUntilTheRegistrationLapses) {
    LogSubscription subscription;
    EXPECT_FALSE(subscription.subscribed());
    EXPECT_EQ(subscription.on_tick(kStart), std::nullopt);

    EXPECT_EQ(subscription.on_register(kTool, VYXC_LOG_NOTIFY, kStart), VYXC_LOG_NOTIFY);
    EXPECT_EQ(subscription.level(), VYXC_LOG_NOTIFY);
    EXPECT_EQ(subscription.tool(), kTool);

    EXPECT_EQ(subscription.on_tick(kStart + kLogServLapseMs - 1), std::nullopt);
    EXPECT_EQ(subscription.on_tick(kStart + kLogServLapseMs), VYXC_LOG_NONE);
    EXPECT_FALSE(subscription.subscribed());
    EXPECT_EQ(subscription.on_tick(kStart + 2 * kLogServLapseMs), std::nullopt);  // switched off once
}

TEST(LogSubscription, ARenewalKeepsItAndTheNewestToolTakesOver) {
    LogSubscription subscription;
    subscription.on_register(kTool, VYXC_LOG_INFO, kStart);
    // The same level: nothing to switch, but the time and the tool are the new ones.
    EXPECT_EQ(subscription.on_register(kOtherTool, VYXC_LOG_INFO, kStart + 20'000), std::nullopt);
    EXPECT_EQ(subscription.tool(), kOtherTool);
    EXPECT_EQ(subscription.on_tick(kStart + kLogServLapseMs), std::nullopt);
    // Another level switches at once.
    EXPECT_EQ(subscription.on_register(kTool, VYXC_LOG_ALL, kStart + 25'000), VYXC_LOG_ALL);
    EXPECT_EQ(subscription.on_tick(kStart + 25'000 + kLogServLapseMs - 1), std::nullopt);
    EXPECT_EQ(subscription.on_tick(kStart + 25'000 + kLogServLapseMs), VYXC_LOG_NONE);
}

TEST(LogSubscription, AClockThatWentBackwardsStartsTheWaitAgain) {
    LogSubscription subscription;
    subscription.on_register(kTool, VYXC_LOG_ERROR, kStart);
    EXPECT_EQ(subscription.on_tick(kStart - 5'000), std::nullopt);
    EXPECT_EQ(subscription.on_tick(kStart - 5'000 + kLogServLapseMs - 1), std::nullopt);
    EXPECT_EQ(subscription.on_tick(kStart - 5'000 + kLogServLapseMs), VYXC_LOG_NONE);
}

TEST(LogSubscription, ALevelAboveErrorUnsubscribes) {
    for (const uint32_t level : {6u, 7u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(level);
        LogSubscription subscription;
        EXPECT_EQ(subscription.on_register(kTool, level, kStart), std::nullopt);  // nothing to switch off
        EXPECT_FALSE(subscription.subscribed());

        subscription.on_register(kTool, VYXC_LOG_DEBUG, kStart);
        EXPECT_EQ(subscription.on_register(kTool, level, kStart + 1), VYXC_LOG_NONE);
        EXPECT_FALSE(subscription.subscribed());
        EXPECT_EQ(subscription.level(), VYXC_LOG_NONE);
        EXPECT_EQ(subscription.on_tick(kStart + kLogServLapseMs), std::nullopt);
        // The next registration subscribes afresh.
        EXPECT_EQ(subscription.on_register(kTool, VYXC_LOG_DEBUG, kStart + 2), VYXC_LOG_DEBUG);
    }
}

}  // namespace
}  // namespace vyx
