#include "client/api/lifecycle.h"

#include "client/query/statistics_upload.h"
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
    result = vyx_conn_statistics_init(text_or_empty(work_dir));
    if (result != 0) return result;
    vyx_statistics_upload_start();
    return 0;
}

}  // namespace

int vyx_kit_init(const char* work_dir, int trans_port, const char* upnp_desc, int client_type,
                 const char* country_code) {
    // The kind-1 context stands from a successful init to the release: a failed init releases it.
    if (vyx_adk_ctx_ready()) {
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
    return 0;
}

void vyx_kit_release() {
    VYX_INFO("vyxc_release_sdk()");
    // It would wait for the very callback it is called from.
    if (CallbackScope::active()) {
        VYX_ERROR("release sdk from a callback, ignored");
        return;
    }
    // Every step is taken, whatever the one before it met.
    const auto step = [](auto&& stop) {
        try {
            stop();
        } catch (...) {
            VYX_ERROR("release sdk, a step failed on an exception");
        }
    };
    // Its records go back into the file, which needs the statistics, and its steps run on the worker.
    step(vyx_statistics_upload_stop);
    step(_vyxc_client_worker_stop);
    // Closes the connections still open, so that no callback comes after this.
    step(vyx_adk_ctx_uninit);
    step(vyx_services_reset);
    step([] { vyx_log_disable(kKindAdk); });
    step(vyx_conn_statistics_uninit);
    step(vyx_sdk_priv_release);
}

}  // namespace vyx
