// Two-way audio (service 4): the device's audio in, the application's out, on one stream.
#pragma once

#include "vyx_client.h"

namespace vyx {

class ChatClient {
public:
    int init(vyxc_service_event_proc_t event, vyxc_chat_data_proc_t data);
    void release() noexcept;

    int open(int conn);
    void close(int conn, int stream) noexcept;
    int write(int conn, int stream, const uint8_t* audio, uint32_t len, uint64_t timestamp);
};

ChatClient& chat_client();

}  // namespace vyx
