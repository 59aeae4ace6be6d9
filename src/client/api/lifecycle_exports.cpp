// The lifecycle and the settings. The setters that an application may call often, or that see keys,
// log nothing.
#include <span>

#include "client/api/guarded.h"
#include "client/api/lifecycle.h"
#include "client/cloud/conn_service.h"
#include "client/worker/client_worker.h"
#include "net/upnp.h"
#include "pub/settings.h"
#include "vyxtp/conn/conn_statistics.h"
#include "vyxtp/conn/sdk_ctx.h"

using namespace vyx;

#define VYX_STRINGIFY2(x) #x
#define VYX_STRINGIFY(x) VYX_STRINGIFY2(x)

namespace {

constexpr const char* kVersion = "VyxAdk v" VYX_STRINGIFY(VYX_VERSION) "  " __DATE__ " " __TIME__;

// What the log line reports as the most sockets one wait can watch.
constexpr int kFdSetSize = 64;

template <class Info>
std::span<const char* const> hosts_of(const Info& info) {
    if (!info.hosts || info.count < 1 || info.count > VYXC_MAX_SERVERS) return {};
    return std::span(info.hosts, static_cast<size_t>(info.count));
}

bool has_null(std::span<const char* const> hosts) {
    for (const char* host : hosts) {
        if (!host) return true;
    }
    return false;
}

}  // namespace

int VYXC_CALL vyxc_init_sdk(const char* work_dir, int trans_port, const char* upnp_desc, int client_type,
                            const char* country_code) {
    // The call is logged inside, once the log has been set up.
    return guarded([&] { return vyx_kit_init(work_dir, trans_port, upnp_desc, client_type, country_code); });
}

void VYXC_CALL vyxc_release_sdk() {
    guarded([&] { vyx_kit_release(); });
}

int VYXC_CALL vyxc_reset_sdk() {
    return guarded([&] { return vyx_kit_reset(); });
}

const char* VYXC_CALL vyxc_get_version() {
    return kVersion;
}

void VYXC_CALL vyxc_enable_log(int file_level, const char* log_dir, int stdout_level) {
    guarded([&] {
        VYX_INFO("vyxc_enable_log(%d,%s,%d)", file_level, log_dir, stdout_level);
        vyx_log_set_config(file_level, log_dir, stdout_level);
        VYX_NOTIFY("set log config, file_out_level=%d, std_out_level=%d, sdk ver: %s, FD_SETSIZE=%d",
                   file_level, stdout_level, kVersion, kFdSetSize);
    });
}

void VYXC_CALL vyxc_set_mtu(int mtu) {
    guarded([&] {
        VYX_INFO("vyxc_set_mtu(%d)", mtu);
        g_vyx_udt_mss = mtu;
    });
}

int VYXC_CALL vyxc_enable_upnp(int enable) {
    vyx_upnp_enable(enable != 0);
    return enable;
}

void VYXC_CALL vyxc_encrypt_config(vyxc_crypt_proc_t encrypt_proc, vyxc_crypt_proc_t decrypt_proc) {
    vyx_sdk_ctx_t& sdk = vyx_sdk_ctx(kKindAdk);
    sdk.encrypt_proc = encrypt_proc;
    sdk.decrypt_proc = decrypt_proc;
}

void VYXC_CALL vyxc_register_callbacks(vyxc_connect_event_proc_t proc) {
    guarded([&] {
        VYX_INFO("vyxc_register_callbacks(%p)", reinterpret_cast<void*>(proc));
        vyx_sdk_ctx_t& sdk = vyx_sdk_ctx(kKindAdk);
        sdk.connect_event_proc = proc;
        sdk.encrypt_type_proc = _vyxc_conn_service_get_dev_encrypt_type;
        sdk.trans_info_proc = _vyxc_conn_service_get_trans_info;
    });
}

int VYXC_CALL vyxc_set_client_kvr(const vyxc_kvr_info_t* info, int trans_mode) {
    return guarded([&]() -> int {
        const auto hosts = info ? hosts_of(*info) : std::span<const char* const>();
        if (hosts.empty() || has_null(hosts)) return VYXC_ERR_INVALID_PARAM;
        g_vyx_trans_mode = trans_mode == 0 ? kTransUdp : trans_mode;
        return _vyxc_set_client_kvr(hosts.data(), info->count, info->port);
    });
}

int VYXC_CALL vyxc_set_mts_info(const vyxc_mts_info_t* info) {
    return guarded([&]() -> int {
        if (!info) return VYXC_ERR_INVALID_PARAM;
        return vyx_set_mts_table(hosts_of(*info), info->udp_port, info->tcp_port);
    });
}

int VYXC_CALL vyxc_set_client_info(const vyxc_client_info_t* info) {
    return guarded([&]() -> int {
        if (!info) return VYXC_ERR_INVALID_PARAM;
        if (!vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
        return vyx_conn_statistics_set_client_info(*info);
    });
}
