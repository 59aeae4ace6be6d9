#include "vyxtp/conn/sdk_ctx.h"

#include <new>
#include <vector>

#include "kernel/log.h"
#include "kernel/owned.h"
#include "vyxtp/conn/conn_internal.h"

namespace vyx {
namespace {

// Two full trunks, and four: reliable UDP keeps a packet until it is acknowledged.
constexpr int kTcpBufferSize = 65536;
constexpr int kUdtBufferSize = 131072;

std::atomic<bool> g_adk_ready = false;

}  // namespace

const TraversalConnector kProcessConnector{vyx_p2p_connor_add_task, vyx_p2p_connor_add_task_addr,
                                           vyx_p2p_connor_add_upnp_addr, vyx_p2p_connor_new_session};

vyx_sdk_ctx_t& vyx_sdk_ctx(int kind) {
    return immortal<std::array<vyx_sdk_ctx_t, kKindCount>>()[kind];
}

void vyx_sdk_set_buffer_sizes(vyx_socket_t* socket, const vyx_sdk_ctx_t::BufferSizes& sizes, int conn_id) {
    if (vyx_socket_set_send_buf(socket, sizes.send) != 0) {
        VYX_ERROR("set socket send buf size failed, conn=%d", conn_id);
    }
    if (vyx_socket_set_recv_buf(socket, sizes.recv) != 0) {
        VYX_ERROR("set socket recv buf size failed, conn=%d", conn_id);
    }
}

int vyx_adk_ctx_init(int client_type) {
    vyx_sdk_ctx_t& sdk = vyx_sdk_ctx(kKindAdk);
    sdk.connect_event_proc = nullptr;
    sdk.encrypt_type_proc = nullptr;
    sdk.trans_info_proc = nullptr;
    sdk.encrypt_proc = sdk.decrypt_proc = nullptr;
    sdk.stream_services.clear();
    sdk.rpc_services.clear();
    sdk.verify_user_proc = nullptr;
    sdk.dev_info_proc = nullptr;
    sdk.private_key = std::vector<uint8_t>();
    sdk.public_key = std::vector<uint8_t>();
    sdk.client_type = client_type;
    sdk.tcp_buffers.send = sdk.tcp_buffers.recv = kTcpBufferSize;
    sdk.udt_buffers.send = sdk.udt_buffers.recv = kUdtBufferSize;
    vyx_conn_table_open(kKindAdk);
    g_adk_ready = true;
    return 0;
}

void vyx_adk_ctx_uninit() {
    g_adk_ready = false;
    vyx_conn_table_close(kKindAdk);
    // All are ended before any is waited for: a callback of one may be blocked in an rpc on another.
    // Ending one unlists it, so they are kept here to be waited for: a set-up thread may still be busy.
    // Their statistics records are dropped with the module, unwritten, as for any connection still open.
    std::vector<ConnRef> ended;
    for (int at = -1; ConnRef conn = vyx_conn_next(kKindAdk, at);) {
        _vyx_conn_end_worker(*conn);
        try {
            ended.push_back(std::move(conn));
        } catch (const std::bad_alloc&) {
            vyx_conn_disconnect(*conn);
        }
    }
    for (const ConnRef& conn : ended) vyx_conn_disconnect(*conn);
    vyx_conn_join_orphaned_setup_threads();
    vyx_conn_table_clear(kKindAdk);
}

bool vyx_adk_ctx_ready() {
    return g_adk_ready;
}

}  // namespace vyx
