// The packets of the LAN search service: an 8-byte header of service 7, then one message.
#pragma once

#include "wire/packet.h"

namespace vyx {

namespace lan_kind {
constexpr uint8_t kSearch = 1;
constexpr uint8_t kSetKvr = 4;
constexpr uint8_t kGetKvr = 5;
constexpr PacketKind kSearchReq = {PkgService::kLan, kSearch, PkgMethod::kRequest};
constexpr PacketKind kSearchResp = {PkgService::kLan, kSearch, PkgMethod::kResponse};
constexpr PacketKind kSetKvrReq = {PkgService::kLan, kSetKvr, PkgMethod::kRequest};
constexpr PacketKind kSetKvrResp = {PkgService::kLan, kSetKvr, PkgMethod::kResponse};
constexpr PacketKind kGetKvrReq = {PkgService::kLan, kGetKvr, PkgMethod::kRequest};
constexpr PacketKind kGetKvrResp = {PkgService::kLan, kGetKvr, PkgMethod::kResponse};
}  // namespace lan_kind

inline constexpr auto& _vyxc_pack_lan_search_req =
    pack_packet<VyxVyxtpAppSearchDeviceRequest, lan_kind::kSearchReq>;
inline constexpr auto& _vyxc_pack_lan_set_kvr_req =
    pack_packet<VyxVyxtpAppSetDeviceKvrRequest, lan_kind::kSetKvrReq>;
inline constexpr auto& _vyxc_pack_lan_get_kvr_req =
    pack_packet<VyxVyxtpAppGetDeviceKvrRequest, lan_kind::kGetKvrReq>;

}  // namespace vyx
