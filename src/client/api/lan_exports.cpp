// Devices on the local networks: the search, and a device's own list of directory servers.
#include "client/api/guarded.h"
#include "client/lan/search_service.h"

namespace vyx {
namespace {

bool is_port(int value, int lowest) {
    return value >= lowest && value <= 0xFFFF;
}

bool hosts_valid(const vyxc_kvr_info_t& info) {
    if (!info.hosts) return info.count == 0 && info.port == 0;  // an empty list clears the device's
    if (info.count < 1 || info.count > VYXC_MAX_SERVERS) return false;
    for (int i = 0; i < info.count; ++i) {
        if (!info.hosts[i]) return false;
    }
    return true;
}

}  // namespace
}  // namespace vyx

using namespace vyx;

int VYXC_CALL vyxc_start_search_device_service(int local_port, int device_port, const char* adapter_mac,
                                               vyxc_search_proc_t search_proc) {
    return guarded([&]() -> int {
        VYX_INFO("vyxc_start_search_device_service(%d,%d,%s,%p)", local_port, device_port,
                 adapter_mac ? adapter_mac : "", reinterpret_cast<void*>(search_proc));
        if (!is_port(local_port, 0) || !is_port(device_port, 1)) return VYXC_ERR_INVALID_PARAM;
        return vyxc_start_search_service(static_cast<uint16_t>(local_port),
                                         static_cast<uint16_t>(device_port), adapter_mac, search_proc);
    });
}

void VYXC_CALL vyxc_stop_search_device_service(void) {
    guarded([] {
        VYX_INFO("vyxc_stop_search_device_service()");
        vyxc_stop_search_service();
    });
}

int VYXC_CALL vyxc_search_device(int type, int timeout_ms) {
    return guarded([&]() -> int {
        VYX_INFO("vyxc_search_device(%d,%d)", type, timeout_ms);
        return vyx::vyxc_search_device(static_cast<uint32_t>(type), timeout_ms);
    });
}

int VYXC_CALL vyxc_scan_device(int type, const char* start_ip, const char* end_ip, int timeout_ms) {
    return guarded([&]() -> int {
        VYX_INFO("vyxc_scan_device(%d,%s,%s,%d)", type, start_ip ? start_ip : "", end_ip ? end_ip : "",
                 timeout_ms);
        return vyxc_search_scan_device(static_cast<uint32_t>(type), start_ip, end_ip, timeout_ms);
    });
}

// The directory-server calls log nothing: they carry the device's password.
int VYXC_CALL vyxc_set_device_kvr(const char* device_host, const char* user, const char* pwd,
                                  const vyxc_kvr_info_t* info, int trans_mode) {
    return guarded([&]() -> int {
        if (!device_host || !user || !pwd || !info || !hosts_valid(*info)) return VYXC_ERR_INVALID_PARAM;
        return vyxc_search_set_device_kvr(device_host, info->hosts, info->count, info->port, user, pwd,
                                          static_cast<uint32_t>(trans_mode));
    });
}

int VYXC_CALL vyxc_get_device_kvr_info(const char* device_host, const char* user, const char* pwd,
                                       vyxc_kvr_info_t* out, uint32_t* trans_mode_out) {
    return guarded([&]() -> int {
        if (!device_host || !user || !pwd || !out || !trans_mode_out) return VYXC_ERR_INVALID_PARAM;
        return vyxc_search_get_device_kvr(device_host, user, pwd, *out, *trans_mode_out);
    });
}

void VYXC_CALL vyxc_free_device_kvr_info(vyxc_kvr_info_t* info) {
    guarded([&] { vyxc_search_free_kvr_info(info); });
}
