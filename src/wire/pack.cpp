#include "wire/pack.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "vyx_client.h"

namespace vyx {
namespace {

// Lengths are returned as int.
constexpr size_t kMaxLength = std::numeric_limits<int>::max();

struct Layout {
    Shape shape;
    size_t front;
    size_t body;
    size_t total;
};

constexpr size_t front_size(Shape shape) {
    if (shape == Shape::kPrefixed) return kLengthPrefixSize;
    return shape == Shape::kHeaderRoom ? kPkgHeaderSize : 0;
}

// Nothing when the whole would be too long.
std::optional<Layout> lay_out(const ProtobufCMessage& message, Shape shape, size_t payload) {
    const size_t front = front_size(shape);
    const size_t body = protobuf_c_message_get_packed_size(&message);
    if (body > kMaxLength - front || payload > kMaxLength - front - body) return std::nullopt;
    return Layout{shape, front, body, front + body + payload};
}

// Writes the front and the message. False when the message did not take the size it announced.
bool write(const ProtobufCMessage& message, const Layout& layout, ByteSpan out) {
    write_big_endian(out.first(layout.front), layout.shape == Shape::kPrefixed ? layout.body : 0);
    return protobuf_c_message_pack(&message, out.subspan(layout.front).data()) == layout.body;
}

}  // namespace

int pack_message(const ProtobufCMessage& message, Shape shape, ByteView payload, Buffer& out) {
    // Kept to the end, because the message may borrow from it.
    const Buffer previous = std::exchange(out, Buffer());

    const auto layout = lay_out(message, shape, payload.size());
    Buffer packed;
    if (!layout || !packed.resize(layout->total)) return VYXC_ERR_NO_MEMORY;
    if (!write(message, *layout, packed)) return VYXC_ERR_SERIALIZE;
    std::ranges::copy(payload, ByteSpan(packed).last(payload.size()).begin());

    out = std::move(packed);
    return static_cast<int>(layout->total);
}

int pack_into(const ProtobufCMessage& message, Shape shape, ByteSpan out) {
    const auto layout = lay_out(message, shape, 0);
    if (!layout || layout->total > out.size() || !write(message, *layout, out)) return -1;
    return static_cast<int>(layout->total);
}

int pack_prefixed_into(const ProtobufCMessage& message, ByteSpan out) {
    return pack_into(message, Shape::kPrefixed, out);
}

}  // namespace vyx
