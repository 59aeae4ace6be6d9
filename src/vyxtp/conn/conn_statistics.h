// One statistics record for each connection made by device id. It is filled as the connection
// proceeds, and appended to the file "client_statistics" when it ends.
//
// Any thread may call any of this at any time; without an init it does nothing. Its lock is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/buffer.h"
#include "vyx_client.h"

namespace vyx {

// Set for the life of the process once an info server refuses uploads. Nothing is recorded after that.
extern std::atomic<bool> g_push_client_statistics_forbidden;

enum class StatField {
    kEdkEid = 0,         // text
    kVideoAppeared = 1,  // no value
    kConnected = 2,      // a ConnectedType
    kP2pResult = 3,      // number
    kAdkP2pIp = 4,       // from here on, ports are numbers and the rest are texts
    kAdkP2pPort = 5,
    kEdkP2pIp = 6,
    kEdkP2pPort = 7,
    kAdkRelayIp = 8,
    kAdkRelayPort = 9,
    kEdkRelayIp = 10,
    kEdkRelayPort = 11,
    kKvrEid = 12,
    kDsidxEid = 13,
    kDmsEid = 14,
    kMtsEid = 15,
};

enum ConnectedType { kConnectedTcp = 1, kConnectedUdt = 2, kConnectedTcpRelay = 3, kConnectedUdtRelay = 4 };

// 0, or VYXC_ERR_INVALID_PARAM for a directory that is too long.
int vyx_conn_statistics_init(std::string_view work_dir);
// Records that are still open are dropped.
void vyx_conn_statistics_uninit();

// Opens a record. -1 when there is to be none; the connection goes on without.
int vyx_conn_statistics_connect_start(int conn_id, uint32_t serial) noexcept;

// Nothing happens without an open record, or when the value is not of the field's sort.
void vyx_conn_statistics_set(int conn_id, uint32_t serial, StatField field, int number = 0) noexcept;
void vyx_conn_statistics_set(int conn_id, uint32_t serial, StatField field, std::string_view text) noexcept;
// A null text, as an absent field of a peer's message gives, changes nothing.
void vyx_conn_statistics_set(int conn_id, uint32_t serial, StatField field, const char* text) noexcept;

// Closes the record and writes it. Only the first call for a connection finds one.
void vyx_conn_statistics_disconnect(int kind, int conn_id, uint32_t serial, int ec) noexcept;

// At most once a day: hands over the file as it is stored, and deletes it. 0 or -1. A file that
// cannot be both read and deleted stays for another day.
int vyx_conn_statistics_read_file(Buffer& out);

// Appends packed ConnStatistics bodies to the file as records, for an upload that did not get through.
// Nothing is written without an init, or once uploads are forbidden.
void vyx_conn_statistics_write_back(std::span<const ByteView> bodies) noexcept;

// Our own copy of a vyxc_client_info_t.
struct ClientInfo {
    uint32_t app_type = 0;
    uint32_t os_platform = 0;
    uint32_t net_type = 0;
    std::optional<std::string> app_dev_id, username, app_name, app_version, app_model, os_version, isp_name;
};

int vyx_conn_statistics_set_client_info(const vyxc_client_info_t& info);
ClientInfo vyx_conn_statistics_client_info();

}  // namespace vyx
