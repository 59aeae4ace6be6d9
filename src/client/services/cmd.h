// The command client: the application's notifications and remote calls to a device on the system
// stream (service 0), and the device's own notifications and requests to the application.
#pragma once

#include "vyx_client.h"

namespace vyx {

// The command numbers that belong to the application.
constexpr int kFirstUserCommand = VYXC_CMD_USER_FIRST;
constexpr int kLastUserCommand = VYXC_CMD_USER_LAST;

class CmdClient {
public:
    int init(vyxc_cmd_proc_t proc);
    void release() noexcept;

    // `failure_text` is the log line of a failed send: ret, conn, command, data_len.
    int send_notify(int conn, int command, const void* data, int len, const char* failure_text);

    // Each blocks for up to its time-out.
    int get_dev_info(int conn, vyxc_dev_info_t& out);
    int get_rec_file_list(int conn, const vyxc_rec_file_query_t& query, vyxc_rec_file_list_t& out);
    int get_rec_file_date_list(int conn, const vyxc_rec_file_query_t& query, vyxc_rec_file_date_list_t& out);
    int remote_config(int conn, int command, int timeout_units, const vyxc_remote_config_data_t& in,
                      vyxc_remote_config_data_t& out);
};

CmdClient& cmd_client();

}  // namespace vyx
