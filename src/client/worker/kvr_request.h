// The directory request: a GetDsidxReq posted to "/get_dsidx" of a directory server (kvr).
#pragma once

#include <span>
#include <string>

#include "net/http.h"
#include "wire/packet.h"
#include "wire/server_entry.h"

namespace vyx {

constexpr uint8_t kKvrGetDsidx = 1;
constexpr PacketKind kKvrGetDsidxReq = {PkgService::kKvr, kKvrGetDsidx, PkgMethod::kRequest};
constexpr PacketKind kKvrGetDsidxResp = {PkgService::kKvr, kKvrGetDsidx, PkgMethod::kResponse};

// The framed body: the total length, VYXC_ERR_NO_MEMORY or VYXC_ERR_SERIALIZE.
inline constexpr auto& _vyxc_pack_kvr_get_dsidx_req = pack_packet<Vyxpkvr__Adk__GetDsidxReq, kKvrGetDsidxReq>;
// Null, standing for VYXC_ERR_PARSE_DATA, unless the answer is exactly one framed response.
inline constexpr auto& _vyxc_unpack_kvr_get_dsidx_resp =
    unpack_packet<Vyxpkvr__Adk__GetDsidxResp, kKvrGetDsidxResp>;

// "http://host:port/get_dsidx", with an IPv6 literal in brackets; nothing for a host that is empty or
// holds what no host name or address does, since it would be written into the request as it stands.
std::optional<std::string> kvr_request_url(const vyx_server_entry_t& server);

// Told the index of the server that a request went to, before the request is handed back.
using vyx_kvr_index_hook_t = void (*)(void* user, int index);

// Posts `body` to the first server from `start` on whose request starts; servers without a host are
// skipped. Returns the request, or null with `error` set to VYXC_ERR_FAILED when none started. The
// resolution of a host name ends early when `caller` is stopped.
vyx_http_ptr vyx_sdk_send_kvr_get_dsidx(vyx_serv_t& serv, std::span<const vyx_server_entry_t> servers,
                                        int start, ByteView body, vyx_http_proc_t proc, void* user,
                                        int& error, vyx_kvr_index_hook_t hook = nullptr,
                                        const RunFlag* caller = nullptr);

}  // namespace vyx
