// What the services and the application ask of a connection's session.

#include "vyxtp/conn/conn_internal.h"

namespace vyx {
namespace {

// Null also for a connection that is being closed: nothing queued now would be sent or answered.
vyx_vyxtp_ctx_t* running_session(vyx_conn_t& conn) {
    vyx_vyxtp_ctx_t* session = session_of(conn);
    return conn.running.running() ? session : nullptr;
}

}  // namespace

int vyx_conn_open_stream(vyx_conn_t& conn, uint32_t service, ByteView request) {
    vyx_vyxtp_ctx_t* session = running_session(conn);
    return session ? vyx_vyxtp_open_stream(*session, service, request) : VYXC_ERR_NOT_READY;
}

int vyx_conn_close_stream(vyx_conn_t& conn, int stream) {
    vyx_vyxtp_ctx_t* session = running_session(conn);
    return session ? vyx_vyxtp_close_stream(*session, stream) : VYXC_ERR_NOT_READY;
}

int vyx_conn_send_msg(vyx_conn_t& conn, const vyx_vyxtp_msg_t& message) {
    vyx_vyxtp_ctx_t* session = running_session(conn);
    if (!session) {
        VYX_ERROR("send msg failed, vyxtp ctx is empty, conn=%d", conn.id);
        return VYXC_ERR_NOT_READY;
    }
    const int result =
        message.service_id == kServiceCmd ? VYXC_ERR_INVALID_PARAM : vyx_vyxtp_send_msg(*session, message);
    if (result != 0) VYX_ERROR("send msg failed, conn=%d, ret=%d", conn.id, result);
    return result;
}

int vyx_conn_send_notify(vyx_conn_t& conn, int stream, uint32_t command, ByteView data,
                         vyx_vyxtp_msg_done_proc done) {
    vyx_vyxtp_ctx_t* session = running_session(conn);
    if (!session) {
        VYX_ERROR("send notify failed, vyxtp ctx is empty, conn=%d", conn.id);
        return VYXC_ERR_NOT_READY;
    }
    VYX_DEBUG("vyx conn send notify, conn=%d, stream=%d", conn.id, stream);
    const int result = vyx_vyxtp_send_notify(*session, stream, command, data, done);
    if (result != 0) VYX_ERROR("send notify failed, conn=%d, ret=%d", conn.id, result);
    return result;
}

int vyx_conn_remote_rpc(vyx_conn_t& conn, uint32_t command, ByteView request, Buffer& result,
                        uint64_t timeout_ms) {
    vyx_vyxtp_ctx_t* session = running_session(conn);
    if (!session) {
        VYX_ERROR("remote rpc failed, vyxtp ctx is empty, conn=%d", conn.id);
        return VYXC_ERR_NOT_READY;
    }
    Ref<vyx_vyxtp_rpc_wait_t> wait;
    if (const int ec = vyx_vyxtp_send_user_rpc(*session, command, request, timeout_ms, wait); ec != 0) {
        VYX_ERROR("remote rpc send request failed, conn=%d, ret=%d", conn.id, ec);
        return ec;
    }
    const int ec = vyx_vyxtp_wait_rpc_result(std::move(wait), result);
    if (ec != 0) VYX_ERROR("remote rpc failed, conn=%d, ret=%d", conn.id, ec);
    return ec;
}

int vyx_conn_set_user_data(int conn_id, void* value) {
    const ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
    if (!conn) {
        VYX_ERROR("set conn user data, conn=%d not exist", conn_id);
        return VYXC_ERR_INVALID_HANDLE;
    }
    conn->user_data = value;
    VYX_DEBUG("set conn user data, conn=%d, user_data=%p", conn_id, value);
    return 0;
}

void* vyx_conn_get_user_data(int conn_id) {
    const ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
    if (!conn) {
        VYX_ERROR("get conn user data, conn=%d not exist", conn_id);
        return nullptr;
    }
    void* value = conn->user_data;
    VYX_DEBUG("get conn user data, conn=%d, user_data=%p", conn_id, value);
    return value;
}

int vyx_conn_set_stream_user_data(int conn_id, int stream, void* value) {
    const ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
    if (!conn) {
        VYX_ERROR("set stream user data, conn=%d not exist", conn_id);
        return VYXC_ERR_INVALID_HANDLE;
    }
    vyx_vyxtp_ctx_t* session = session_of(*conn);
    if (!session) return VYXC_ERR_NOT_READY;
    if (const int result = vyx_vyxtp_set_stream_userdata(*session, stream, value); result < 0) return result;
    VYX_DEBUG("set stream user_data, conn=%d, stream_id=%d, user_data=%p", conn_id, stream, value);
    return 0;
}

void* vyx_conn_get_stream_user_data(int conn_id, int stream) {
    const ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
    if (!conn) {
        VYX_ERROR("get stream user_data, conn=%d not exist", conn_id);
        return nullptr;
    }
    vyx_vyxtp_ctx_t* session = session_of(*conn);
    void* value = session ? vyx_vyxtp_get_stream_userdata(*session, stream) : nullptr;
    if (value) {
        VYX_DEBUG("get stream user_data, conn_id = %d, stream_id = %d, user_data = %p", conn_id, stream,
                  value);
    }
    return value;
}

}  // namespace vyx
