// Connect events, and the session step whose outcome they report.

#include "kernel/clock.h"
#include "kernel/error.h"
#include "kernel/text.h"
#include "vyxtp/conn/conn_dispatch.h"
#include "vyxtp/conn/conn_internal.h"
#include "vyxtp/conn/conn_statistics.h"
#include "vyxtp/conn/direct_path.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx {
namespace {

void keep_device_info(vyx_conn_t& conn, const vyxc_dev_info_t& info) {
    auto& device = conn.device.emplace(vyx_conn_t::DeviceInfo{
        text_or_empty(info.eid), text_or_empty(info.name), text_or_empty(info.property), info});
    device.record.eid = device.eid.c_str();
    device.record.name = device.name.c_str();
    device.record.property = device.property.c_str();
}

void record_connected(const vyx_conn_t& conn) {
    const auto set = [&](StatField field, const auto& value) {
        vyx_conn_statistics_set(conn.id, conn.serial, field, value);
    };
    if (conn.relayed) {
        set(StatField::kConnected, conn.tcp ? kConnectedTcpRelay : kConnectedUdtRelay);
        return;
    }
    set(StatField::kConnected, conn.tcp ? kConnectedTcp : kConnectedUdt);
    set(StatField::kEdkP2pIp, platform::host_text(conn.peer_address));
    set(StatField::kEdkP2pPort, port_or_unknown(conn.peer_address));
}

}  // namespace

int login_event_type(const vyx_conn_t& conn) {
    return logs_in(conn) ? VYXC_EVENT_CONNECT : VYXC_EVENT_ACCEPT;
}

void _vyx_conn_connect_event_proc(vyx_conn_t& conn, int type, int ec, const char* em) noexcept {
    // The application has never seen a temporary connection's id, and would take any event of it for a
    // connect that failed.
    if (conn.temporary) return;
    const ConnVisit visit(conn);
    if (!visit) return;
    if (type == VYXC_EVENT_DISCONNECTED) tell_services(conn, ec, em, Telling::kWhileOpen);

    const auto proc = vyx_sdk_ctx(conn.kind).connect_event_proc.load();
    if (!proc) return;
    const int ctype = (conn.tcp ? VYXC_CTYPE_TCP : 0) | (conn.relayed ? VYXC_CTYPE_RELAYED : 0);
    // Without a peer that the socket could name, the text says so as every later event will: ":-1".
    if (conn.peer_text.empty()) {
        contained(conn, [&] {
            conn.peer_text = platform::host_text(conn.peer_address) + ':' +
                             std::to_string(port_or_unknown(conn.peer_address));
        });
    }
    const char* host = conn.peer_text.c_str();
    const vyxc_dev_info_t* device = conn.device ? &conn.device->record : nullptr;

    VYX_INFO("connnect_event_proc callback, conn=%d, type=%d, ctype=%d, ec=%d, host=%s", conn.id, type, ctype,
             ec, host);
    // Asked again at the last moment: telling the services and logging both take time.
    if (!conn.gate.is_open()) return;
    contained(conn, [&] { proc(conn.id, type, ctype, ec, em, host, conn.dev_arg, device); });
    if (type == VYXC_EVENT_DIRECT_PATH) {
        // The move's own line, as the log's readers know it.
        VYX_INFO("connnect_event_proc callback return success, conn=%d, type=%d, ctype=%d, ec=%d, host=%s",
                 conn.id, type, ctype, ec, host);
    } else {
        VYX_INFO("connect_event_proc callback return success, conn=%d, type=%d, ctype=%d, ec=%d, host=%s",
                 conn.id, type, ctype, ec, host);
    }

    if (type == VYXC_EVENT_DISCONNECTED || ec != 0) {
        vyx_conn_statistics_disconnect(conn.kind, conn.id, conn.serial, ec);
    }
}

void raise_event(vyx_conn_t& conn, int type, int ec) {
    _vyx_conn_connect_event_proc(conn, type, ec, vyx_error_msg(ec));
}

void _vyx_conn_on_connect_result(vyx_conn_t& conn, int ec, const char* em, int dev_arg,
                                 const vyxc_dev_info_t* device) {
    if (ec == 0 && conn.nat_allowed) conn.nat_timer_ms = vyx_get_tick_ms();
    conn.dev_arg = dev_arg;
    // Short of memory, the application still learns the result.
    contained(conn, [&] {
        if (device) keep_device_info(conn, *device);
        record_connected(conn);
    });
    _vyx_conn_connect_event_proc(conn, login_event_type(conn), ec, em);
}

void raise_session_failure(vyx_conn_t& conn, int login_ec) {
    switch (vyx_vyxtp_state(*conn.session)) {
        case SessionState::kConnecting:
        case SessionState::kAccepting:
            conn.last_error = login_ec;
            raise_event(conn, login_event_type(conn), conn.last_error);
            break;
        case SessionState::kConnected:
            conn.last_error = conn.relay_over_duration ? VYXC_ERR_RELAY_DURATION : VYXC_ERR_CONNECTION_ABORT;
            raise_event(conn, VYXC_EVENT_DISCONNECTED, conn.last_error);
            break;
        case SessionState::kIdle:
        case SessionState::kRefused:
            break;
    }
}

int _vyx_conn_do_vyxtp_trans_proc(vyx_conn_t& conn, bool do_read, bool do_write) noexcept {
    int result = VYXC_ERR_NO_MEMORY;
    contained(conn, [&] {
        result = vyx_vyxtp_trans_proc(*conn.session, do_read, do_write);
        if (result >= 0) result = _vyx_conn_after_pass(conn);
    });
    if (result < 0) raise_session_failure(conn, VYXC_ERR_CONNECT_FAILED);
    return result;
}

}  // namespace vyx
