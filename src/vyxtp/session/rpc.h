// The user rpcs that wait for their answer.
#pragma once

#include <optional>

#include "kernel/buffer.h"
#include "kernel/ref.h"
#include "kernel/thread.h"
#include "kernel/vector.h"

namespace vyx {

// Whoever lets go last frees it, and with it a result that nobody waited for.
struct vyx_vyxtp_rpc_wait_t {
    uint32_t req_id = 0;
    uint64_t deadline_ms = 0;

    // The outcome is written once, before `done` is set, and read only after that.
    int ec = 0;
    Buffer result;
    std::optional<platform::Event> done;  // made in a second step, because that can fail
};

// Any thread may call these. Only add() throws, and only std::bad_alloc.
class PendingRpcs {
public:
    ~PendingRpcs() { abort(); }

    // 0 and a record with a new request id, or an error code.
    int add(uint64_t timeout_ms, Ref<vyx_vyxtp_rpc_wait_t>& out);
    // False when no rpc waits under that id.
    bool complete(uint32_t req_id, int ec, ByteView result);
    // Now and then drops the rpcs whose time is up.
    void check_deadlines();
    // Ends them all with VYXC_ERR_USER_ABORT, and refuses later ones.
    void abort();

private:
    void finish(size_t index, int ec);

    vyx_mutex_t lock_;
    vyx_vector_t<Ref<vyx_vyxtp_rpc_wait_t>> pending_;
    uint32_t last_req_id_ = 0;
    uint64_t last_check_ms_ = 0;
    bool aborted_ = false;
};

}  // namespace vyx
