// Routes a session's stream events to the services. A stream that the peer opened belongs to the rpc
// service table, one that this side opened to the stream service table. Each proc is called only while
// the connection's gate is open: a callback may have closed it on the way here.
#pragma once

#include "vyxtp/conn/conn.h"

namespace vyx {

int _vyx_conn_start_service(vyx_conn_t& conn, int stream, uint32_t service, ByteView request,
                            Buffer& response);
void _vyx_conn_service_start_result(vyx_conn_t& conn, int stream, uint32_t service, int ec,
                                    ByteView response);
void _vyx_conn_stop_service(vyx_conn_t& conn, int stream, uint32_t service);
void _vyx_conn_proc_service_msg(vyx_conn_t& conn, int stream, uint32_t service, ByteView data);
void _vyx_conn_proc_rpc_request(vyx_conn_t& conn, int stream, uint32_t service, uint32_t command,
                                uint32_t req_id, ByteView request);

// Tells every service that the connection is gone. On the way to the connect event, a service that
// closes the connection silences the rest; the teardown tells them all, once the gate is shut.
enum class Telling { kWhileOpen, kTeardown };
void tell_services(vyx_conn_t& conn, int ec, const char* em, Telling telling) noexcept;

}  // namespace vyx
