#include "client/logserv/subscription.h"

namespace vyx {

std::optional<int> LogSubscription::on_register(const vyx_sock_addr_t& tool, uint32_t level,
                                                uint64_t now_ms) {
    if (level > VYXC_LOG_ERROR) return unsubscribe();
    // The newest registration takes over from any earlier tool.
    tool_ = tool;
    registered_at_ = now_ms;
    const int wanted = static_cast<int>(level);
    if (wanted == level_) return std::nullopt;
    level_ = wanted;
    return level_;
}

std::optional<int> LogSubscription::on_tick(uint64_t now_ms) {
    if (!subscribed()) return std::nullopt;
    if (now_ms < registered_at_) {
        registered_at_ = now_ms;
        return std::nullopt;
    }
    if (now_ms - registered_at_ < kLogServLapseMs) return std::nullopt;
    return unsubscribe();
}

std::optional<int> LogSubscription::unsubscribe() {
    const bool was_subscribed = subscribed();
    level_ = VYXC_LOG_NONE;
    tool_ = {};
    registered_at_ = 0;
    if (!was_subscribed) return std::nullopt;
    return VYXC_LOG_NONE;
}

}  // namespace vyx
