#include "vyxtp/session/rpc.h"

#include <algorithm>

#include "kernel/clock.h"
#include "vyxtp/session/vyxtp.h"

namespace vyx {
namespace {

// A waiter keeps its own deadline, so the check only tidies up and need not be prompt.
constexpr uint64_t kCheckIntervalMs = 1000;

// An answer wakes the waiter at once. It looks at the clock this often, since that can jump.
constexpr uint64_t kWaitSliceMs = 10;

uint64_t deadline_after(uint64_t timeout_ms) {
    const uint64_t now = vyx_get_tick_ms();
    return now + std::min(timeout_ms, UINT64_MAX - now);
}

uint64_t time_left(uint64_t deadline_ms) {
    return deadline_ms - std::min(deadline_ms, vyx_get_tick_ms());
}

}  // namespace

int PendingRpcs::add(uint64_t timeout_ms, Ref<vyx_vyxtp_rpc_wait_t>& out) {
    auto rpc = Ref<vyx_vyxtp_rpc_wait_t>::make();
    if (!rpc) return VYXC_ERR_ALLOC_CONTEXT;
    rpc->done.emplace();
    rpc->deadline_ms = deadline_after(timeout_ms);

    Lock lock(lock_);
    if (aborted_) return VYXC_ERR_USER_ABORT;
    // Id 0 would make the peer take the request for a notify.
    rpc->req_id = last_req_id_ = last_req_id_ % UINT32_MAX + 1;
    if (!vyx_vector_push_back(pending_, rpc)) return VYXC_ERR_ALLOC_CONTEXT;
    out = std::move(rpc);
    return 0;
}

bool PendingRpcs::complete(uint32_t req_id, int ec, ByteView result) {
    Lock lock(lock_);
    const auto found = std::find_if(pending_.begin(), pending_.end(),
                                    [&](const auto& rpc) { return rpc->req_id == req_id; });
    if (found == pending_.end()) return false;
    finish(found - pending_.begin(), (*found)->result.assign(result) ? ec : VYXC_ERR_NO_MEMORY);
    return true;
}

void PendingRpcs::check_deadlines() {
    Lock lock(lock_);
    if (vyx_timer_expired(last_check_ms_, kCheckIntervalMs) <= 0) return;
    for (size_t i = pending_.size(); i-- > 0;) {
        if (time_left(pending_[i]->deadline_ms) == 0) finish(i, VYXC_ERR_TIMEOUT);
    }
}

void PendingRpcs::abort() {
    Lock lock(lock_);
    aborted_ = true;
    while (!pending_.empty()) finish(pending_.size() - 1, VYXC_ERR_USER_ABORT);
}

void PendingRpcs::finish(size_t index, int ec) {
    pending_[index]->ec = ec;
    pending_[index]->done->set();
    vyx_vector_remove(pending_, index);
}

int vyx_vyxtp_wait_rpc_result(Ref<vyx_vyxtp_rpc_wait_t> wait, Buffer& result) {
    for (;;) {
        const uint64_t left = time_left(wait->deadline_ms);
        if (wait->done->wait(static_cast<int>(std::min(left, kWaitSliceMs)))) break;
        if (left == 0) return VYXC_ERR_TIMEOUT;
    }
    result = std::move(wait->result);
    return wait->ec;
}

}  // namespace vyx
