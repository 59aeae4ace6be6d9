#include "client/services/media_client.h"

namespace vyx {

ConnRef media_conn(int conn_id, int& ec) {
    if (!vyx_adk_ctx_ready()) {
        ec = VYXC_ERR_NOT_READY;
        return {};
    }
    ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
    ec = conn ? 0 : VYXC_ERR_INVALID_HANDLE;
    return conn;
}

void vyxc_close_conn_stream(int conn_id, int stream) noexcept {
    if (!vyx_adk_ctx_ready()) return;
    const ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
    if (!conn) {
        VYX_ERROR("invalid conn id, conn=%d, stream=%d", conn_id, stream);
        return;
    }
    vyx_conn_close_stream(*conn, stream);
}

void report_start(const MediaTexts& texts, vyxc_service_event_proc_t event, int conn, int stream, int ec,
                  const void* info) {
    if (!event) return;
    VYX_DEBUG(texts.start_event, conn, stream, ec);
    event(conn, stream, VYXC_SERVICE_EVENT_START, ec, info);
    VYX_DEBUG(texts.start_event_returned, conn, stream, ec);
}

void report_stop(const MediaTexts& texts, vyxc_service_event_proc_t event, int conn, int stream,
                 const void* info) {
    if (!event) return;
    VYX_DEBUG(texts.stop_event, conn, stream);
    event(conn, stream, VYXC_SERVICE_EVENT_STOP, 0, info);
    VYX_DEBUG(texts.stop_event_returned, conn, stream);
}

ConnRef message_conn(int conn_id, int stream, ByteView message) {
    ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
    if (!conn) {
        VYX_ERROR("invalid conn id, conn=%d, stream=%d, data_len=%d", conn_id, stream,
                  static_cast<int>(message.size()));
    }
    return conn;
}

}  // namespace vyx
