#include "client/api/connections.h"

#include "client/cloud/conn_service.h"
#include "kernel/log.h"
#include "vyxtp/conn/conn.h"
#include "vyxtp/conn/conn_statistics.h"

namespace vyx {
namespace {

int encrypt_type_of(int encrypt) {
    switch (encrypt) {
        case VYXC_ENCRYPT_OFF:
            return kEncryptNone;
        case VYXC_ENCRYPT_ON:
            return kEncryptRsaAes;
        default:
            return kEncryptUnknown;
    }
}

}  // namespace

int vyx_connect_by_hostname(const char* host, int port, const char* user, const char* pwd, int proto,
                            int encrypt) {
    // The creator's reference: handed on to the set-up thread, or the last, which frees the connection.
    const ConnRef conn = vyx_conn_alloc();
    if (!conn) {
        VYX_ERROR("connect by hostname failed, create conn object failed");
        return VYXC_ERR_ALLOC_CONTEXT;
    }
    conn->encrypt_type = encrypt_type_of(encrypt);
    const bool tcp = (proto & VYXC_PROTO_UDT) == 0;
    if (const int result = vyx_conn_connect_host(*conn, host, port, user, pwd, tcp); result != 0) {
        VYX_ERROR("connect by hostname failed, call connect failed, conn=%d, host=%s, port=%d", conn->id,
                  host, port);
        return result;
    }
    VYX_NOTIFY("connect by hostname, conn=%d, host=%s, port=%d", conn->id, host, port);
    return conn->id;
}

int vyx_connect_by_quelbrix(const char* eid, const char* user, const char* pwd, int option, int flags) {
    // The creator's reference, which the connection service holds while it finds the device.
    const ConnRef conn = vyx_conn_alloc();
    if (!conn) {
        VYX_ERROR("connect by hostname failed, create conn object failed");
        return VYXC_ERR_ALLOC_CONTEXT;
    }
    if (vyx_conn_statistics_connect_start(conn->id, conn->serial) == 0) {
        vyx_conn_statistics_set(conn->id, conn->serial, StatField::kEdkEid, eid);
    }
    const int result = _vyxc_conn_service_connect(conn->id, conn->serial, eid, user, pwd, option, flags);
    if (result != 0) {
        VYX_ERROR("connect by quelbrix failed, start conn failed, conn=%d, ret=%d", conn->id, result);
        return result;
    }
    VYX_NOTIFY("connect by quelbrix, conn=%d, eid=%s", conn->id, eid);
    return conn->id;
}

void vyx_close_conn(int conn_id) {
    // A connection that is still being found through the cloud stops there.
    _vyxc_conn_service_close_conn(conn_id);
    const ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
    if (!conn) {
        VYX_ERROR("close vyxtp connection failed, invailed conn, conn=%d", conn_id);
        return;
    }
    VYX_NOTIFY("close vyxtp connection, conn=%d", conn_id);
    vyx_conn_disconnect(*conn);
    VYX_INFO("close vyxtp connection ok, conn=%d", conn_id);
    vyx_conn_statistics_disconnect(conn->kind, conn->id, conn->serial, 0);
}

}  // namespace vyx
