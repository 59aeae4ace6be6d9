// Every datagram on the trans port that is not reliable UDP's, as its receive thread hands it to the
// kit: the servers' answers and pushes, a device's LAN answer, and the connect tests and hole punching
// of the traversal connector, which runs and knows its own device id. The input's first byte says who
// sent it: bit 0 over IPv6 rather than IPv4, bits 1-2 which sender port, bit 3 to another socket than
// the trans port's; the rest is the datagram.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "client/cloud/conn_service.h"
#include "client/cloud/service.h"
#include "client/worker/client_worker.h"
#include "kernel/config.h"
#include "net/socket.h"
#include "udt/hooks.h"
#include "vyxtp/conn/p2p_connor.h"
#include "vyxtp/conn/sdk_ctx.h"

using namespace vyx;

namespace {

struct Port {
    SocketHandle v4 = kNoHandle;
    SocketHandle v6 = kNoHandle;
};

Port g_port;

SocketHandle handle_of(const vyx_socket_ptr& socket) {
    return socket ? vyx_sys_socket_fd(socket.get()) : kNoHandle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto dir = std::filesystem::temp_directory_path() / "vyx_fuzz_trans_port";
    std::filesystem::create_directories(dir);
    vyx_config_set_path_for_test("");
    if (vyx_net_init() != 0 || vyx_adk_ctx_init(0) != 0 ||
        _vyxc_client_worker_start(dir.c_str(), nullptr) != 0 || _vyxc_conn_service_start(0) != 0) {
        std::abort();
    }
    // The service may have started the connector already.
    vyx_p2p_connor_init();
    if (vyx_p2p_connor_set_own_eid("VYX-000010-ABCDE") != 0) std::abort();
    ServiceState& state = service();
    Lock lock(state.socket_lock);
    g_port = {handle_of(state.udp4), handle_of(state.udp6)};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t who = data[0];
    constexpr std::array<uint16_t, 4> kPorts = {8000, 35553, 51000, 9};
    vyx_sock_addr_t from{};
    from.port = kPorts[(who >> 1) & 3];
    SocketHandle receiver;
    if ((who & 1) != 0) {
        from.family = AddressFamily::kIpv6;
        from.ip[15] = 1;
        receiver = g_port.v6;
    } else {
        from.family = AddressFamily::kIpv4;
        from.ip = {127, 0, 0, 1};
        receiver = g_port.v4;
    }
    if ((who & 8) != 0) receiver = 0;
    const VYX_UDT::udt_custom_data_hook_t hook = VYX_UDT::udt_custom_data_hook;
    if (!hook) std::abort();
    hook(receiver, data + 1, static_cast<int>(size - 1), from, from.family == AddressFamily::kIpv6 ? 28 : 16);
    return 0;
}
