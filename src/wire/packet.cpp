#include "wire/packet.h"

namespace vyx {
namespace {

vyx_pkg_header_t header_for(PacketKind kind, size_t packet_size) {
    return {kPkgVersion, kind.service_type, kind.type, kind.method,
            static_cast<uint32_t>(packet_size - kPkgHeaderSize)};
}

}  // namespace

int vyxtp_write_pkg_header(std::span<uint8_t, kPkgHeaderSize> out, const vyx_pkg_header_t& header) {
    out[0] = header.version;
    out[1] = static_cast<uint8_t>(header.service_type);
    out[2] = header.type;
    out[3] = static_cast<uint8_t>(header.method);
    write_big_endian(out.last<4>(), header.body_length);
    return kPkgHeaderSize;
}

std::optional<vyx_pkg_header_t> vyxtp_read_pkg_header(ByteView packet) {
    if (packet.size() < kPkgHeaderSize) return std::nullopt;
    ByteReader in(packet);
    return vyx_pkg_header_t{*in.u8(), PkgService{*in.u8()}, *in.u8(), PkgMethod{*in.u8()}, *in.be32()};
}

int pack_packet_of_kind(PacketKind kind, const ProtobufCMessage& message, Buffer& out) {
    const int length = pack_message(message, Shape::kHeaderRoom, {}, out);
    if (length < 0) return length;
    vyxtp_write_pkg_header(ByteSpan(out).first<kPkgHeaderSize>(), header_for(kind, out.size()));
    return length;
}

std::optional<ByteView> packet_body(PacketKind kind, ByteView packet) {
    const auto header = vyxtp_read_pkg_header(packet);
    if (!header || *header != header_for(kind, packet.size())) return std::nullopt;
    return packet.subspan(kPkgHeaderSize);
}

}  // namespace vyx
