// File download in acknowledged packages (service 3).
#pragma once

#include "vyx_client.h"

namespace vyx {

class DownClient {
public:
    int init(vyxc_service_event_proc_t event, vyxc_down_data_proc_t data);
    void release() noexcept;

    int open(int conn, const char* path, int start_pos);
    void close(int conn, int stream) noexcept;
};

DownClient& down_client();

}  // namespace vyx
