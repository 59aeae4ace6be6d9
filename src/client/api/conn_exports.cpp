// Connections, the application's pointers on them, and what the directory tells of this client.
#include "client/api/connections.h"
#include "client/api/guarded.h"
#include "client/api/lifecycle.h"
#include "client/worker/client_worker.h"
#include "vyxtp/conn/conn.h"
#include "vyxtp/conn/sdk_ctx.h"

using namespace vyx;

// `locked` says whether the caller holds the kit's locks already. The kit's locks are leaves, held
// only inside its own calls, so either value is safe and neither changes what is done.

int VYXC_CALL vyxc_connect_by_hostname(const char* host, int port, const char* user, const char* pwd,
                                       int proto, int encrypt, int reserved) {
    return guarded([&]() -> int {
        VYX_INFO("vyxc_connect_by_hostname(%s,%d,%s,%d,%d,%d)", host, port, user, proto, encrypt, reserved);
        if (!host) return VYXC_ERR_INVALID_PARAM;
        if (!vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
        return vyx_connect_by_hostname(host, port, user, pwd, proto, encrypt);
    });
}

int VYXC_CALL vyxc_connect_by_quelbrix(const char* eid, const char* user, const char* pwd, int option,
                                       int flags) {
    return guarded([&]() -> int {
        VYX_INFO("vyxc_connect_by_quelbrix(%s,%s,%d,%d)", eid, user, option, flags);
        // The connection service checks the texts, and writes a failure to the connection's statistics.
        if (!vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
        return vyx_connect_by_quelbrix(eid, user, pwd, option, flags);
    });
}

void VYXC_CALL vyxc_close_conn(int conn) {
    guarded([&] {
        VYX_DEBUG("upper layer close conn, conn=%d", conn);
        VYX_INFO("vyxc_close_conn(%d)", conn);
        if (vyx_adk_ctx_ready()) vyx_close_conn(conn);
    });
}

int VYXC_CALL vyxc_set_conn_user_data(int conn, void* user_data, int locked) {
    return guarded([&]() -> int {
        VYX_INFO("vyxc_set_conn_user_data(%d,%p,%d)", conn, user_data, locked);
        if (!vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
        return vyx_conn_set_user_data(conn, user_data);
    });
}

void* VYXC_CALL vyxc_get_conn_user_data(int conn, int locked) {
    return guarded([&]() -> void* {
        VYX_INFO("vyxc_get_conn_user_data(%d,%d)", conn, locked);
        if (!vyx_adk_ctx_ready()) return nullptr;
        return vyx_conn_get_user_data(conn);
    });
}

int VYXC_CALL vyxc_set_stream_user_data(int conn, int stream, void* user_data, int locked) {
    return guarded([&]() -> int {
        VYX_INFO("vyxc_set_stream_user_data(%d,%d,%p,%d)", conn, stream, user_data, locked);
        if (!vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
        return vyx_conn_set_stream_user_data(conn, stream, user_data);
    });
}

void* VYXC_CALL vyxc_get_stream_user_data(int conn, int stream, int locked) {
    return guarded([&]() -> void* {
        VYX_INFO("vyxc_get_stream_user_data(%d,%d,%d)", conn, stream, locked);
        if (!vyx_adk_ctx_ready()) return nullptr;
        return vyx_conn_get_stream_user_data(conn, stream);
    });
}

const char* VYXC_CALL vyxc_get_region_name() {
    return guarded(
        []() -> const char* { return vyx_adk_ctx_ready() ? _vyxc_client_worker_region_name() : nullptr; });
}
