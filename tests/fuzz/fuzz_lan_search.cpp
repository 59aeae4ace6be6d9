// A device's answers on the LAN search service's sockets, as the broadcast set hands them on: to the
// search that runs all along here, and to the directory-server calls. The input's first byte says who
// answers (its value modulo 3: 127.0.0.1, 127.0.0.2 or ::1); the rest is the datagram.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "client/lan/search_service.h"
#include "client/worker/client_worker.h"
#include "kernel/config.h"
#include "net/socket.h"

using namespace vyx;

namespace {

void touch(const char* text) {
    if (text == nullptr) std::abort();
    while (*text != '\0') ++text;
}

void VYXC_CALL found(int event, const vyxc_search_dev_info_t* dev) {
    if (event != 0) return;
    if (dev == nullptr) std::abort();
    for (const char* text : {dev->eid, dev->name, dev->props, dev->ip}) touch(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto dir = std::filesystem::temp_directory_path() / "vyx_fuzz_lan_search";
    std::filesystem::create_directories(dir);
    vyx_config_set_path_for_test("");
    // A search of this host alone, for longer than any run.
    if (vyx_net_init() != 0 || _vyxc_client_worker_start(dir.c_str(), nullptr) != 0 ||
        vyxc_start_search_service(0, 9, nullptr, found) != 0 ||
        vyxc_search_scan_device(0, "127.0.0.1", "127.0.0.1", 24 * 3600 * 1000) != 0) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vyx_sock_addr_t from{};
    from.port = 9;
    switch (data[0] % 3) {
        case 0:
            from.family = AddressFamily::kIpv4;
            from.ip = {127, 0, 0, 1};
            break;
        case 1:
            from.family = AddressFamily::kIpv4;
            from.ip = {127, 0, 0, 2};
            break;
        default:
            from.family = AddressFamily::kIpv6;
            from.ip[15] = 1;
    }
    vyxc_search_take_answer(ByteView(data + 1, size - 1), from);
    return 0;
}
