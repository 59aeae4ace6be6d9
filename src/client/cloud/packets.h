// The packets that the connection service exchanges with the cloud's servers and with devices: each an
// 8-byte packet header and one message. A reader gives null for anything but exactly one whole packet
// of its kind.
#pragma once

#include "wire/packet.h"

namespace vyx {

namespace packet_kind {
constexpr PacketKind kGetDevDmsReq = {PkgService::kDsidx, 1, PkgMethod::kRequest};
constexpr PacketKind kGetDevDmsResp = {PkgService::kDsidx, 1, PkgMethod::kResponse};
constexpr PacketKind kConnectDevReq = {PkgService::kDms, 32, PkgMethod::kRequest};
constexpr PacketKind kConnectDevResp = {PkgService::kDms, 32, PkgMethod::kResponse};
constexpr PacketKind kGetPublicAddrReq = {PkgService::kMts, 1, PkgMethod::kRequest};
constexpr PacketKind kGetPublicAddrResp = {PkgService::kMts, 1, PkgMethod::kResponse};
constexpr PacketKind kMtsConnectReq = {PkgService::kMts, 2, PkgMethod::kRequest};
constexpr PacketKind kMtsConnectResp = {PkgService::kMts, 2, PkgMethod::kResponse};
constexpr PacketKind kPushSessionNtfy = {PkgService::kMts, 3, PkgMethod::kNotify};
constexpr PacketKind kPushSessionResp = {PkgService::kMts, 3, PkgMethod::kResponse};
constexpr PacketKind kSearchDevReq = {PkgService::kLan, 1, PkgMethod::kRequest};
constexpr PacketKind kSearchDevResp = {PkgService::kLan, 1, PkgMethod::kResponse};
}  // namespace packet_kind

// UDP and TCP carry the same bytes.
inline constexpr auto& _vyxc_pack_dsidx_get_dev_dms_req =
    pack_packet<Vyxpdsidx__Adk__GetDevDmsReq, packet_kind::kGetDevDmsReq>;
inline constexpr auto& _vyxc_pack_dsidx_get_dev_dms_req_tcp = _vyxc_pack_dsidx_get_dev_dms_req;
inline constexpr auto& _vyxc_unpack_dsidx_get_dev_dms_resp =
    unpack_packet<Vyxpdsidx__Adk__GetDevDmsResp, packet_kind::kGetDevDmsResp>;

inline constexpr auto& _vyxc_pack_dms_connect_dev_req =
    pack_packet<Vyxpdms__Adk__ConnectDevReq, packet_kind::kConnectDevReq>;
inline constexpr auto& _vyxc_pack_dms_connect_dev_req_tcp = _vyxc_pack_dms_connect_dev_req;
inline constexpr auto& _vyxc_unpack_dms_connect_dev_resp =
    unpack_packet<Vyxpdms__Adk__ConnectDevResp, packet_kind::kConnectDevResp>;

inline constexpr auto& _vyxc_pack_mts_get_public_addr_req =
    pack_packet<Vyxpmts__Adkp__GetPublicAddrReq, packet_kind::kGetPublicAddrReq>;
inline constexpr auto& _vyxc_unpack_mts_get_public_addr_resp =
    unpack_packet<Vyxpmts__Adkp__GetPublicAddrResp, packet_kind::kGetPublicAddrResp>;
inline constexpr auto& _vyxc_pack_mts_connect_req =
    pack_packet<Vyxpmts__Adkp__ConnectReq, packet_kind::kMtsConnectReq>;
inline constexpr auto& _vyxc_unpack_mts_connect_resp =
    unpack_packet<Vyxpmts__Adkp__ConnectResp, packet_kind::kMtsConnectResp>;
inline constexpr auto& _vyxc_pack_mts_push_session_resp =
    pack_packet<Vyxpmts__Adkp__PushSessionResp, packet_kind::kPushSessionResp>;
inline constexpr auto& _vyxc_unpack_mts_push_session_ntfy =
    unpack_packet<Vyxpmts__Adkp__PushSessionNtfy, packet_kind::kPushSessionNtfy>;

inline constexpr auto& _vyxc_pack_edk_search_dev_req =
    pack_packet<VyxVyxtpAppSearchDeviceRequest, packet_kind::kSearchDevReq>;
inline constexpr auto& _vyxc_unpack_edk_search_dev_resp =
    unpack_packet<VyxVyxtpAppSearchDeviceResponse, packet_kind::kSearchDevResp>;

}  // namespace vyx
