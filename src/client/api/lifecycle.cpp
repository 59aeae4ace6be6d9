#include "client/api/lifecycle.h"

#include <algorithm>
#include <vector>

#include "client/cloud/conn_service.h"
#include "client/lan/search_service.h"
#include "client/logserv/log_serv.h"
#include "client/query/statistics_upload.h"
#include "client/services/services.h"
#include "client/worker/client_worker.h"
#include "kernel/config.h"
#include "kernel/log.h"
#include "kernel/random.h"
#include "kernel/text.h"
#include "kernel/thread.h"
#include "platform/socket.h"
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

// A port drawn at random is tried this many times, from 30000 up. A
// draw that another socket holds on either family is drawn again.
constexpr int kRandomPortTries = 5;
constexpr int kRandomPortBase = 30000;
constexpr int kRandomPortRange = 30000;
// A release returns once the trans port can be had again, or after this long: a connection on it
// lingers for at most 1 s, and reliable UDP's collector, which passes once a second, closes the system
// socket once the last of its sockets has rested for another second.
constexpr int kPortCloseWaitMs = 5000;
constexpr int kPortCloseStepMs = 10;

// A reset tries the port it closed and the next few.
constexpr int kResetPortTries = 5;
// The port that a failed reset closed, which the next reset tries again.
int reset_failed_port = 0;
// Every port that the trans port has had since the init. A reset that moved to another port, or found
// none, leaves the connections on the old one holding it until they are gone, and the release waits
// for them too. Resets happen at network changes, so the list stays short.
std::vector<int> trans_ports;

void note_trans_port() {
    const int port = _vyxc_conn_service_trans_port();
    if (port != 0 && std::ranges::find(trans_ports, port) == trans_ports.end()) trans_ports.push_back(port);
}

int open_trans_port(int trans_port) {
    const int configured = vyx_config_get_trans_port();
    const int port = configured != 0 ? configured : trans_port;
    if (port >= 1) return _vyxc_conn_service_start(port);
    int result = VYXC_ERR_CREATE_SOCKET;
    for (int i = 0; i < kRandomPortTries && result != 0; ++i) {
        result = _vyxc_conn_service_start(kRandomPortBase + vyx_rand() % kRandomPortRange, true);
    }
    return result;
}

// Whether nothing holds the UDP port of that family any more: reliable UDP closes the trans port's
// system socket only once the last of its sockets on it has lingered and rested. A family that this
// host lacks holds nothing.
bool port_free(AddressFamily family, int port) {
    const SocketHandle probe = platform::socket_open(family, SocketType::kDatagram, 0);
    if (probe == kNoHandle) return true;
    const bool bound =
        platform::socket_bind(probe, {.family = family, .port = static_cast<uint16_t>(port)}) == 0;
    platform::socket_close(probe);
    return bound;
}

// One wait for all of them together.
void wait_for_ports_closed(const std::vector<int>& ports) {
    const auto closed = [&] {
        return std::ranges::all_of(ports, [](int port) {
            return port_free(AddressFamily::kIpv4, port) && port_free(AddressFamily::kIpv6, port);
        });
    };
    if (ports.empty() || vyx_wait_until(closed, kPortCloseWaitMs, kPortCloseStepMs)) return;
    for (const int port : ports) {
        if (!port_free(AddressFamily::kIpv4, port) || !port_free(AddressFamily::kIpv6, port))
            VYX_WARNING("release sdk, trans port %d still held after %d ms", port, kPortCloseWaitMs);
    }
}

// The LAN search service's sockets are made anew, for the addresses the machine has now.
int reset_search_service() {
    const int result = vyxc_reset_search_service();
    if (result < 0) VYX_ERROR("reset sdk, rebuild search service sockets failed, ret=%d", result);
    return result < 0 ? result : 0;
}

// Each step is one that the release undoes, and that a release tolerates when it was not made.
int start_parts(const char* work_dir, int trans_port, int client_type, const char* country_code) {
    int result = vyx_adk_ctx_init(client_type);
    if (result != 0) return result;
    vyx_services_reset();
    read_buffer_keys();
    result = _vyxc_client_worker_start(work_dir, country_code);
    if (result != 0) return result;
    result = vyx_conn_statistics_init(text_or_empty(work_dir));
    if (result != 0) return result;
    result = open_trans_port(trans_port);
    note_trans_port();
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
    int result = VYXC_ERR_FAILED;
    // From here on the release undoes whatever has been started, whatever stopped the start.
    try {
        vyx_log_init_adk();
        // The kit runs without it when its port is taken, by another process's kit for one.
        vyx_log_serv_start(kKindAdk);
        VYX_INFO("vyxc_init_sdk(%s,%d,%s,%d)", work_dir, trans_port, upnp_desc, client_type);
        result = start_parts(work_dir, trans_port, client_type, country_code);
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
    note_trans_port();
    std::vector<int> ports;
    ports.swap(trans_ports);
    reset_failed_port = 0;
    // Its records go back into the file, which needs the statistics, and its steps run on the worker.
    step(vyx_statistics_upload_stop);
    // The service next: its exchanges are freed on the client worker, which must still be running.
    step(_vyxc_conn_service_stop);
    // Its sockets are on the client worker's event service, and its procs run on the worker.
    step(vyxc_stop_search_service);
    step(_vyxc_client_worker_stop);
    // Closes the connections still open, so that no callback comes after this. Those bound onto the trans
    // port keep it open until they are gone: the next init may want the same port.
    step(vyx_adk_ctx_uninit);
    step([&ports] { wait_for_ports_closed(ports); });
    step(vyx_services_reset);
    step([] { vyx_log_serv_stop(kKindAdk); });
    step([] { vyx_log_disable(kKindAdk); });
    step(vyx_conn_statistics_uninit);
    step(vyx_sdk_priv_release);
}

int vyx_kit_reset() {
    VYX_INFO("vyxc_reset_sdk()");
    // It would wait for the worker that may be running the very callback it is called from.
    if (CallbackScope::active()) {
        VYX_ERROR("reset sdk from a callback, refused");
        return VYXC_ERR_REPEAT_CALL;
    }
    // Without the kit there is no trans port to reopen and no search service to rebuild.
    if (!vyx_adk_ctx_ready()) return reset_search_service();
    const int port = _vyxc_conn_service_trans_port();
    if (port == 0 && !reset_failed_port) return reset_search_service();
    const int reopen = port != 0 ? port : reset_failed_port;
    const int result = _vyxc_conn_service_restart(reopen, kResetPortTries);
    note_trans_port();
    if (result != 0) {
        VYX_ERROR("reset sdk failed, reopen trans port failed, ret=%d, port=%d", result, reopen);
        reset_failed_port = reopen;
        return result;
    }
    reset_failed_port = 0;
    return reset_search_service();
}

}  // namespace vyx
