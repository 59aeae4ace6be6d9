#include "pub/core.h"

#include <algorithm>
#include <new>

#include "kernel/clock.h"
#include "kernel/config.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/random.h"
#include "net/socket.h"
#include "net/upnp.h"
#include "pub/settings.h"
#include "udt/hooks.h"
#include "vyxtp/conn/conn_worker.h"
#include "vyxtp/conn/p2p_connor.h"

namespace vyx {
namespace {

// Only the application's one lifecycle thread changes it.
int g_core_references = 0;

void read_core_keys() {
    if (const int mss = vyx_config_get_udt_mss(); mss > 0) g_vyx_udt_mss = mss;
    if (const int conns = vyx_config_get_conn_worker_thread_conn_num(); conns > 0) {
        g_vyx_worker_instance_max_size = std::min(conns, kMaxConnsPerWorker);
    }
}

}  // namespace

void vyx_sdk_udt_log(const char* text, int length) {
    // The device kit's log is never on, so only the app kit's line is seen; both are written so that a
    // process running both kits hears the library in each.
    VYX_LOG(kKindAdk, VYXC_LOG_DEBUG, "udt_log: %.*s", length, text);
    VYX_LOG(kKindEdk, VYXC_LOG_DEBUG, "udt_log: %.*s", length, text);
}

int vyx_sdk_priv_init(const char* upnp_desc) {
    if (g_core_references > 0) {
        ++g_core_references;
        return 0;
    }
    // The trans port is drawn from this thread's generator.
    vyx_srand(static_cast<uint32_t>(vyx_get_time_us()));
    // It only reports: the kit works without it.
    if (vyx_mem_monitor_start() != 0) VYX_WARNING("start memory monitor thread failed");

    int result = vyx_net_init();
    const bool net_started = result == 0;
    // A step that runs out of memory fails the start like any other, and is undone with the rest.
    try {
        if (result == 0) {
            read_core_keys();
            // It uses the random generator seeded above for its first session number.
            if (vyx_p2p_connor_init() != 0) result = VYXC_ERR_START_THREAD;
        }
        if (result == 0) result = vyx_upnp_init(upnp_desc ? upnp_desc : "");
        if (result == 0) {
            VYX_UDT::udt_log_hook = vyx_sdk_udt_log;
            result = vyx_conn_worker_init();
        }
    } catch (const std::bad_alloc&) {
        result = VYXC_ERR_NO_MEMORY;
    }
    if (result != 0) {
        vyx_upnp_uninit();
        vyx_p2p_connor_uninit();
        // Its reference is the core's, which no release would give back.
        if (net_started) vyx_net_release();
        vyx_mem_monitor_stop();
        return result;
    }
    g_core_references = 1;
    return 0;
}

void vyx_sdk_priv_release() {
    g_vyx_trans_mode = kTransUdp;
    g_udp_blocked = false;
    if (g_core_references <= 0 || --g_core_references > 0) return;
    vyx_conn_worker_release();
    vyx_upnp_uninit();
    vyx_p2p_connor_uninit();
    // Last, as everything above may still close sockets. A host that unloads the kit after its release
    // keeps none of the kit's threads.
    vyx_net_release();
    vyx_mem_monitor_stop();
}

}  // namespace vyx
