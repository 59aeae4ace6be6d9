// The servers' datagrams as the trans port hands them on: a dsidx's, a dms's and an mts's answers, an
// mts's pushes, and a device's answer to a LAN search. The input's first byte picks the kind, and the
// rest is the message: the packet header is put before it here, so that every input reaches the
// message's decoder. With no connection in progress, each answer is decoded and then found to be for
// nobody.
#include <array>
#include <cstdint>
#include <vector>

#include "client/cloud/service.h"
#include "platform/address.h"
#include "wire/packet.h"

using namespace vyx;

namespace {

struct Kind {
    PkgService service;
    uint8_t type;
    PkgMethod method;
    int (*proc)(const vyx_sock_addr_t& from, ByteView data);
};

int dms_connect_dev(const vyx_sock_addr_t& from, ByteView data) {
    return _vyxc_conn_service_dms_connect_dev_response_proc(from, data, false);
}
int dsidx_get_dev_dms(const vyx_sock_addr_t& from, ByteView data) {
    return _vyxc_conn_service_get_dev_dms_response_proc(from, data, true);
}
int lan_search(const vyx_sock_addr_t& from, ByteView data) {
    return _vyxc_conn_service_search_dev_response_proc(from, data, false);
}

constexpr std::array kKinds = {
    Kind{PkgService::kDms, 32, PkgMethod::kResponse, dms_connect_dev},
    Kind{PkgService::kDsidx, 1, PkgMethod::kResponse, dsidx_get_dev_dms},
    Kind{PkgService::kMts, 1, PkgMethod::kResponse, _vyxc_conn_service_mts_get_public_addr_response_proc},
    Kind{PkgService::kMts, 2, PkgMethod::kResponse, _vyxc_conn_service_mts_connect_response_proc},
    Kind{PkgService::kMts, 3, PkgMethod::kNotify, _vyxc_conn_service_mts_push_session_proc},
    Kind{PkgService::kMts, 5, PkgMethod::kNotify, _vyxc_conn_service_mts_push_msg_proc},
    Kind{PkgService::kLan, 1, PkgMethod::kResponse, lan_search},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Kind& kind = kKinds[data[0] % kKinds.size()];
    const ByteView body(data + 1, size - 1);
    std::vector<uint8_t> packet(kPkgHeaderSize);
    vyxtp_write_pkg_header(
        std::span<uint8_t, kPkgHeaderSize>(packet.data(), kPkgHeaderSize),
        {kPkgVersion, kind.service, kind.type, kind.method, static_cast<uint32_t>(body.size())});
    packet.insert(packet.end(), body.begin(), body.end());
    vyx_sock_addr_t from{};
    from.family = AddressFamily::kIpv4;
    from.port = 8000;
    const SessionLock lock;
    kind.proc(from, packet);
    return 0;
}
