// Who the log service sends lines to, and until when: the state of one subscriber, driven by the
// registrations that arrive and by the clock, with no socket and no thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/address.h"
#include "vyx_client.h"

namespace vyx {

// A tool that stops renewing its registration gets no more lines after this long.
constexpr uint64_t kLogServLapseMs = 30'000;

class LogSubscription {
public:
    // The level that the log's callback is to forward from once a registration has been taken, or
    // nothing when it stays as it was. A level above VYXC_LOG_ERROR asks for nothing, and so
    // unsubscribes, as does any number a tool may put there that is not a level.
    std::optional<int> on_register(const vyx_sock_addr_t& tool, uint32_t level, uint64_t now_ms);

    // VYXC_LOG_NONE once the registration has lapsed (the callback is then to be switched off), nothing
    // otherwise. A clock that went backwards starts the wait again.
    std::optional<int> on_tick(uint64_t now_ms);

    bool subscribed() const { return level_ < VYXC_LOG_NONE; }
    // VYXC_LOG_NONE while there is no subscriber.
    int level() const { return level_; }
    const vyx_sock_addr_t& tool() const { return tool_; }

private:
    std::optional<int> unsubscribe();

    int level_ = VYXC_LOG_NONE;
    vyx_sock_addr_t tool_;
    uint64_t registered_at_ = 0;
};

}  // namespace vyx
