#pragma once

#include <cstdint>

#include "kernel/buffer.h"
#include "kernel/id_pool.h"

namespace vyx {

constexpr int kTrunkCommandStream = 0;

enum class StreamState {
    kIdle = 0,     // not begun, or over
    kOpening = 1,  // our open request is on its way
    kOpen = 2,
    kClosing = 3,        // our close request is on its way
    kClosedByPeer = 4,   // and the peer's has crossed it
    kCloseWhenOpen = 5,  // closed here while it was opening
};

// A message that spans trunks. The buffer grows as they arrive, and is kept for the next message.
struct Assembly {
    uint32_t service = 0;
    size_t missing = 0;  // 0 between messages
    Buffer body;
};

struct vyx_vyxtp_stream_t {
    // Settled by the time the stream opens.
    uint16_t id = 0;
    uint32_t service = 0;
    bool passive = false;  // the peer opened it

    // Under the stream lock.
    StreamState state = StreamState::kIdle;
    void* userdata = nullptr;

    // The driving thread's alone.
    Assembly assembly;

    int state_number() const { return static_cast<int>(state); }
};

// A session's streams by id. A record never moves, so the driving thread, which alone releases the
// records it has seen, may keep a pointer to one while it does not hold the lock.
class StreamTable {
public:
    vyx_vyxtp_stream_t* find(int id) const { return vyx_id_pool_get(pool_, id); }

    // A fresh, idle record; null without memory, or when there is no id that the wire can carry.
    vyx_vyxtp_stream_t* add(int id) {
        id = vyx_id_pool_alloc(pool_, id);
        if (id > UINT16_MAX) vyx_id_pool_release(pool_, id);
        vyx_vyxtp_stream_t* stream = find(id);
        if (stream) stream->id = static_cast<uint16_t>(id);
        return stream;
    }

    vyx_vyxtp_stream_t* add_lowest() { return add(kAnyId); }

    // The record is emptied at once: while its id rests, the peer may bring it back by naming it.
    void release(vyx_vyxtp_stream_t& stream) {
        vyx_id_pool_release(pool_, stream.id);
        stream = {};
    }

    void clear() { vyx_id_pool_clear(pool_); }

private:
    vyx_id_pool_t<vyx_vyxtp_stream_t> pool_;
};

}  // namespace vyx
