// Playback of a recorded file (service 2), and of a channel from a point in time (service 5).
#pragma once

#include "vyx_client.h"

namespace vyx {

class VodClient {
public:
    int init(vyxc_service_event_proc_t event, vyxc_stream_data_proc_t data);
    void release() noexcept;

    int open(int conn, const char* path, uint32_t start_pos);
    void close(int conn, int stream) noexcept;
    int set_speed(int conn, int stream, int speed);
    int skip_to(int conn, int stream, uint32_t pos);
};

class Vod2Client {
public:
    int init(vyxc_service_event_proc_t event, vyxc_stream_data_proc_t data);
    void release() noexcept;

    int open(int conn, int channel, const vyx_date_time_t* start);
    void close(int conn, int stream) noexcept;
    int set_speed(int conn, int stream, int speed);
    int skip_to(int conn, int stream, const vyx_date_time_t* pos);
};

VodClient& vod_client();
Vod2Client& vod2_client();

}  // namespace vyx
