// The connection service: the trans port, and connections to devices found by their id through the
// cloud. For the exports and the lifecycle.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/address.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx {

// Opens the trans port (0: a port of the system's choice): 0, VYXC_ERR_CREATE_SOCKET when neither
// family could be opened, VYXC_ERR_INVALID_PARAM for a port out of range. With `every_family`, a port
// that is taken on one family the host has is VYXC_ERR_CREATE_SOCKET too, for a caller that can draw
// another.
int _vyxc_conn_service_start(int port, bool every_family = false);
// Closes the port and ends every session without an event. Safe when the service is down.
void _vyxc_conn_service_stop();
// Closes the port and opens it again on `port`, or on one of the next `tries` - 1: 0, or the last try's
// error, after which the service stays down. Each connect that was still pending is told
// VYXC_ERR_CONNECT_FAILED, on the client worker once this has returned.
int _vyxc_conn_service_restart(int port, int tries);
// The port, or 0 while the service is down.
int _vyxc_conn_service_trans_port();

// Starts finding the device for a connection that the caller has made, whose creation reference passes to
// the service on success. 0; VYXC_ERR_NOT_READY while the service is down, VYXC_ERR_INVALID_EID,
// VYXC_ERR_ALLOC_CONTEXT when no session can be had, VYXC_ERR_INVALID_PARAM. A failure is written to the
// connection's statistics.
int _vyxc_conn_service_connect(int conn_id, uint32_t serial, const char* eid, const char* user,
                               const char* password, int option, int flags);
// Ends the connection's sessions, without an event.
void _vyxc_conn_service_close_conn(int conn_id);

// The client worker's tick slot.
void _vyxc_conn_service_timer_proc();

// The connection set-up's provider: the device's encrypt type, or -1 while it is not known.
int _vyxc_conn_service_get_dev_encrypt_type(const vyx_sock_addr_t& device);

// This side's addresses for a direct path: the local ones with the trans port, then the public ones that
// relays reported, most recent first. Returns how many were written.
int vyx_sdk_get_candidate_addrs(std::span<vyx_sock_addr_t> out);
// The direct path's provider, for the sdk context: the candidates above, the UPnP mapping of the trans
// port when the gateway has made one, and the trans port's system handles. VYXC_ERR_NOT_READY while
// the service is down.
int _vyxc_conn_service_get_trans_info(int conn, std::string_view eid, TransInfo& out);

}  // namespace vyx
