// The packets that the cloud's servers and devices exchange with clients: service, type and method of
// each 8-byte header.
#pragma once

#include "wire/packet.h"

namespace vyx::sim {

constexpr PacketKind kGetDsidxReq = {PkgService::kKvr, 1, PkgMethod::kRequest};
constexpr PacketKind kGetDsidxResp = {PkgService::kKvr, 1, PkgMethod::kResponse};

constexpr PacketKind kConnectDevReq = {PkgService::kDms, 32, PkgMethod::kRequest};
constexpr PacketKind kConnectDevResp = {PkgService::kDms, 32, PkgMethod::kResponse};

constexpr PacketKind kGetDevDmsReq = {PkgService::kDsidx, 1, PkgMethod::kRequest};
constexpr PacketKind kGetDevDmsResp = {PkgService::kDsidx, 1, PkgMethod::kResponse};
constexpr PacketKind kGetDevStatusReq = {PkgService::kDsidx, 2, PkgMethod::kRequest};
constexpr PacketKind kGetDevStatusResp = {PkgService::kDsidx, 2, PkgMethod::kResponse};

constexpr PacketKind kGetPublicAddrReq = {PkgService::kMts, 1, PkgMethod::kRequest};
constexpr PacketKind kGetPublicAddrResp = {PkgService::kMts, 1, PkgMethod::kResponse};
constexpr PacketKind kConnectReq = {PkgService::kMts, 2, PkgMethod::kRequest};
constexpr PacketKind kConnectResp = {PkgService::kMts, 2, PkgMethod::kResponse};
constexpr PacketKind kPushSessionNtfy = {PkgService::kMts, 3, PkgMethod::kNotify};
constexpr PacketKind kPushSessionResp = {PkgService::kMts, 3, PkgMethod::kResponse};
// 01 09 01 00 [length] [session id] [trunk]: a trunk on a TCP relay.
constexpr PacketKind kRelayedTrunk = {PkgService::kP2p, 1, PkgMethod::kNone};

// The simulator's own, from a device's reliable-UDP port: [BE32 session id] to a relay's session port,
// which opens the relay's leg through the device's NAT; [8-byte token] to the gate, which tells the
// device over its link where the datagram came from.
constexpr PacketKind kRelayLegOpen = {PkgService::kMts, 0x40, PkgMethod::kRequest};
constexpr PacketKind kGateProbe = {PkgService::kMts, 0x41, PkgMethod::kRequest};

constexpr PacketKind kQueryDevInfoReq = {PkgService::kEts, 1, PkgMethod::kRequest};
constexpr PacketKind kQueryDevInfoRes = {PkgService::kEts, 1, PkgMethod::kResponse};
constexpr PacketKind kUploadStatisticsReq = {PkgService::kEts, 2, PkgMethod::kRequest};
constexpr PacketKind kUploadStatisticsResp = {PkgService::kEts, 2, PkgMethod::kResponse};

constexpr PacketKind kSearchDevReq = {PkgService::kLan, 1, PkgMethod::kRequest};
constexpr PacketKind kSearchDevResp = {PkgService::kLan, 1, PkgMethod::kResponse};

}  // namespace vyx::sim
