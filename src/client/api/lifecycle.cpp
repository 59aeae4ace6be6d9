#include "client/api/lifecycle.h"

#include <atomic>

#include "client/services/services.h"
#include "client/worker/client_worker.h"
#include "kernel/config.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "pub/core.h"
#include "vyxtp/conn/callback_scope.h"
#include "vyxtp/conn/conn_statistics.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx {
namespace {

std::atomic<bool> g_kit_up = false;

void read_buffer_keys() {
    auto& sizes = vyx_sdk_ctx(kKindAdk).udt_buffers;
    if (const int bytes = vyx_config_get_udt_recv_buf(); bytes > 0) sizes.recv = bytes;
    if (const int bytes = vyx_config_get_udt_send_buf(); bytes > 0) sizes.send = bytes;
}

// Each step is one that the release undoes, and that a release tolerates when it was not made.
int start_parts(const char* work_dir, int client_type, const char* country_code) {
    int result = vyx_adk_ctx_init(client_type);
    if (result != 0) return result;
    vyx_services_reset();
    read_buffer_keys();
    result = _vyxc_client_worker_start(work_dir, country_code);
    if (result != 0) return result;
    return vyx_conn_statistics_init(text_or_empty(work_dir));
}

}  // namespace

int vyx_kit_init(const char* work_dir, int trans_port, const char* upnp_desc, int client_type,
                 const char* country_code) {
    if (g_kit_up) {
        // The log is up already, so the call is logged as at any other entry.
        VYX_INFO("vyxc_init_sdk(%s,%d,%s,%d)", work_dir, trans_port, upnp_desc, client_type);
        VYX_WARNING("init sdk refused, already initialised");
        return VYXC_ERR_REPEAT_CALL;
    }
    if (const int result = vyx_sdk_priv_init(text_or_empty(upnp_desc)); result != 0) return result;
    vyx_log_init_adk();
    VYX_INFO("vyxc_init_sdk(%s,%d,%s,%d)", work_dir, trans_port, upnp_desc, client_type);
    int result = VYXC_ERR_FAILED;
    try {
        result = start_parts(work_dir, client_type, country_code);
    } catch (...) {
        vyx_kit_release();
        throw;
    }
    if (result != 0) {
        VYX_ERROR("init sdk failed, ret=%d", result);
        vyx_kit_release();
        return result;
    }
    g_kit_up = true;
    return 0;
}

void vyx_kit_release() {
    VYX_INFO("vyxc_release_sdk()");
    // It would wait for the very callback it is called from.
    if (CallbackScope::active()) {
        VYX_ERROR("release sdk from a callback, ignored");
        return;
    }
    g_kit_up = false;
    // Every step is taken, whatever the one before it met.
    const auto step = [](auto&& stop) {
        try {
            stop();
        } catch (...) {
            VYX_ERROR("release sdk, a step failed on an exception");
        }
    };
    step(_vyxc_client_worker_stop);
    // Closes the connections still open, so that no callback comes after this.
    step(vyx_adk_ctx_uninit);
    step(vyx_services_reset);
    step([] { vyx_log_disable(kKindAdk); });
    step(vyx_conn_statistics_uninit);
    step(vyx_sdk_priv_release);
}

bool vyx_kit_is_up() {
    return g_kit_up;
}

}  // namespace vyx
