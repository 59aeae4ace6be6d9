// The packets of the two device queries and of the statistics upload: an 8-byte header, then one message.
#pragma once

#include "wire/packet.h"

namespace vyx {

// Info servers (ets): device records, and the statistics upload.
constexpr PacketKind kEtsQueryDevInfoReq = {PkgService::kEts, 1, PkgMethod::kRequest};
constexpr PacketKind kEtsQueryDevInfoRes = {PkgService::kEts, 1, PkgMethod::kResponse};
constexpr PacketKind kEtsUploadStatisticsReq = {PkgService::kEts, 2, PkgMethod::kRequest};
constexpr PacketKind kEtsUploadStatisticsResp = {PkgService::kEts, 2, PkgMethod::kResponse};
// Device-index servers (dsidx): which devices are online.
constexpr PacketKind kDsidxGetDevStatusReq = {PkgService::kDsidx, 2, PkgMethod::kRequest};
constexpr PacketKind kDsidxGetDevStatusResp = {PkgService::kDsidx, 2, PkgMethod::kResponse};

inline constexpr auto& _vyxc_pack_ets_query_dev_info_req =
    pack_packet<Vyxpets__Adk__QueryDevInfoReq, kEtsQueryDevInfoReq>;
inline constexpr auto& _vyxc_unpack_ets_query_dev_info_res =
    unpack_packet<Vyxpets__Adk__QueryDevInfoRes, kEtsQueryDevInfoRes>;
inline constexpr auto& _vyxc_pack_ets_client_upload_statistics_req =
    pack_packet<Vyxpets__Adk__ClientUploadStatisticsReq, kEtsUploadStatisticsReq>;
inline constexpr auto& _vyxc_unpack_ets_client_upload_statistics_resp =
    unpack_packet<Vyxpets__Adk__ClientUploadStatisticsResp, kEtsUploadStatisticsResp>;
inline constexpr auto& _vyxc_pack_dsidx_get_dev_status_req =
    pack_packet<Vyxpdsidx__Adk__GetDevStatusReq, kDsidxGetDevStatusReq>;
inline constexpr auto& _vyxc_unpack_dsidx_get_dev_status_resp =
    unpack_packet<Vyxpdsidx__Adk__GetDevStatusResp, kDsidxGetDevStatusResp>;

// Whether the bytes that a stream has brought so far hold the whole packet that their header announces.
// An answer that comes in pieces is read on until it does.
inline bool packet_complete(ByteView received) {
    const auto header = vyxtp_read_pkg_header(received);
    return header && received.size() >= uint64_t{header->body_length} + kPkgHeaderSize;
}

}  // namespace vyx
