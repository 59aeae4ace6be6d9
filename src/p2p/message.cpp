#include "p2p/message.h"

#include <algorithm>

#include "wire/packet.h"

namespace vyx {
namespace {

constexpr uint8_t kP2pPkgType = 3;
constexpr vyx_pkg_header_t kRequestHeader = {kPkgVersion, PkgService::kP2p, kP2pPkgType, PkgMethod::kNone,
                                             kP2pRequestSize - kPkgHeaderSize};

}  // namespace

P2pEid p2p_eid(std::string_view eid) {
    P2pEid padded{};
    std::copy_n(as_bytes(eid).begin(), std::min(eid.size(), padded.size()), padded.begin());
    return padded;
}

std::array<uint8_t, kP2pRequestSize> p2p_write_request(uint32_t session, const P2pEid& eid, uint8_t role) {
    std::array<uint8_t, kP2pRequestSize> out{};
    const ByteSpan bytes(out);
    vyxtp_write_pkg_header(bytes.first<kPkgHeaderSize>(), kRequestHeader);
    write_big_endian(bytes.subspan(8, 2), kP2pMagic);
    write_big_endian(bytes.subspan(kP2pTypeOffset, 2), static_cast<uint16_t>(P2pType::kRequest));
    write_big_endian(bytes.subspan(12, 4), session);
    std::copy(eid.begin(), eid.end(), bytes.subspan(16, kP2pEidSize).begin());
    out[48] = role;
    return out;
}

std::optional<P2pMessage> p2p_parse(ByteView datagram) {
    if (datagram.size() < kP2pMinMessageSize) return std::nullopt;
    ByteReader in(datagram);
    const auto header = vyxtp_read_pkg_header(*in.bytes(kPkgHeaderSize));
    if (header->version != kPkgVersion || header->service_type != PkgService::kP2p ||
        header->type != kP2pPkgType || header->method != PkgMethod::kNone) {
        return std::nullopt;
    }
    if (*in.be16() != kP2pMagic) return std::nullopt;
    const auto type = P2pType{*in.be16()};
    if (type != P2pType::kRequest && type != P2pType::kResponse) return std::nullopt;
    P2pMessage message{type, *in.be32(), {}, 0};
    const auto eid = *in.bytes(kP2pEidSize);
    std::copy(eid.begin(), eid.end(), message.eid.begin());
    message.role = in.u8().value_or(0);
    return message;
}

}  // namespace vyx
