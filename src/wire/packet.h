// Packets to and from servers and the LAN: an 8-byte header, then one message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "wire/pack.h"

namespace vyx {

constexpr uint8_t kPkgVersion = 1;

enum class PkgService : uint8_t { kKvr = 1, kDms = 2, kDsidx = 3, kMts = 4, kEts = 5, kLan = 7, kP2p = 9 };
enum class PkgMethod : uint8_t { kNone = 0, kRequest = 1, kResponse = 2, kNotify = 3 };

// On the wire: four single bytes, then the length as BE32.
struct vyx_pkg_header_t {
    uint8_t version = kPkgVersion;
    PkgService service_type{};
    uint8_t type = 0;  // within the service
    PkgMethod method{};
    uint32_t body_length = 0;

    bool operator==(const vyx_pkg_header_t&) const = default;
};

// Returns kPkgHeaderSize.
int vyxtp_write_pkg_header(std::span<uint8_t, kPkgHeaderSize> out, const vyx_pkg_header_t& header);
// Nothing when `packet` is shorter than a header. The fields are not judged.
std::optional<vyx_pkg_header_t> vyxtp_read_pkg_header(ByteView packet);

// Which message a packet holds.
struct PacketKind {
    PkgService service_type;
    uint8_t type;
    PkgMethod method;
};

// The total length; or VYXC_ERR_NO_MEMORY or VYXC_ERR_SERIALIZE, and an empty `out`.
int pack_packet_of_kind(PacketKind kind, const ProtobufCMessage& message, Buffer& out);
// Nothing unless `packet` is of that kind and exactly as long as its header says.
std::optional<ByteView> packet_body(PacketKind kind, ByteView packet);

template <class M, PacketKind kKind>
int pack_packet(const M& message, Buffer& out) {
    return pack_packet_of_kind(kKind, base_of(message), out);
}

// Null stands for VYXC_ERR_PARSE_DATA.
template <class M, PacketKind kKind>
Unpacked<M> unpack_packet(ByteView packet) {
    const auto body = packet_body(kKind, packet);
    return body ? unpack<M>(*body) : nullptr;
}

// The relay's own message to us, and our answer.
constexpr uint8_t kMtsPushMsg = 5;
constexpr PacketKind kMtsPushMsgNtfy = {PkgService::kMts, kMtsPushMsg, PkgMethod::kNotify};
constexpr PacketKind kMtsPushMsgResp = {PkgService::kMts, kMtsPushMsg, PkgMethod::kResponse};

inline constexpr auto& _vyxc_unpack_mts_push_msg_to_sdk_ntfy =
    unpack_packet<Vyxpmts__Adkp__PushMsgToSDKNtfy, kMtsPushMsgNtfy>;
inline constexpr auto& _vyxc_pack_mts_push_msg_to_sdk_resp =
    pack_packet<Vyxpmts__Adkp__PushMsgToSDKResp, kMtsPushMsgResp>;

}  // namespace vyx
