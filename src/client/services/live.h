// The live-stream client (service 1): a device channel's frames, two controls, and a watch for silence.
#pragma once

#include "vyx_client.h"

namespace vyx {

class LiveClient {
public:
    int init(vyxc_service_event_proc_t event, vyxc_stream_data_proc_t data);
    void release() noexcept;

    int open(int conn, int channel, int sub_stream, int only_key_frame, int ie_enable);
    void close(int conn, int stream) noexcept;
    int insert_keyframe(int conn, int stream);
    int set_mode(int conn, int stream, int only_key_frame);
};

LiveClient& live_client();

// The time-out checker, for the client worker's tick slot: logs each live stream that has been silent
// for 10 s. Safe at any time, registered or not.
void vyx_live_check_timeouts() noexcept;

// Whether the checker watches the stream: a started stream is watched only once its start event's
// callback has returned.
bool vyx_live_watches_for_test(int conn, int stream);

}  // namespace vyx
