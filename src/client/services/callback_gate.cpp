#include "client/services/callback_gate.h"

#include "platform/thread.h"
#include "vyxtp/conn/callback_scope.h"

namespace vyx {

// Callbacks are short as a rule; a poll at this pace costs nothing and needs no second lock.
constexpr int kLeaveCheckMs = 1;

void CallbackGate::wait_until_left(uint32_t shut_at) const noexcept {
    if (CallbackScope::active()) return;
    while (visitors_ > 0 && openings_ == shut_at) platform::sleep_ms(kLeaveCheckMs);
}

}  // namespace vyx
