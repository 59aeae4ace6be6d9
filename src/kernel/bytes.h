// Views of bytes, big-endian integers, and the one reader through which outside bytes are parsed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vyx {

using ByteView = std::span<const uint8_t>;
using ByteSpan = std::span<uint8_t>;

// Borrows the characters without copying, so the view is valid only as long as the text behind it.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first byte ends up highest: 01 02 gives 1 * 256 + 2 = 258. No bytes give 0, and beyond eight
// the earliest are shifted out.
constexpr uint64_t read_big_endian(ByteView bytes) {
    uint64_t value = 0;
    for (uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

constexpr uint64_t vyx_read_be64(std::span<const uint8_t, 8> bytes) {
    return read_big_endian(bytes);
}

// Fills all of `out` with the low bytes of `value`.
constexpr void write_big_endian(ByteSpan out, uint64_t value) {
    // Runs from the last byte to the first, so a short `out` loses the high bytes: 0x010203 into
    // two bytes leaves 02 03. In a long one the leading bytes become 0.
    for (size_t i = out.size(); i > 0; --i, value >>= 8) out[i - 1] = static_cast<uint8_t>(value);
}

// Each read gives nothing, and consumes nothing, when too few bytes are left.
class ByteReader {
public:
    explicit ByteReader(ByteView bytes) : rest_(bytes) {}

    ByteView rest() const { return rest_; }
    size_t remaining() const { return rest_.size(); }

    std::optional<ByteView> bytes(size_t count) {
        if (count > rest_.size()) return std::nullopt;
        // The exchange stores the shortened remainder and yields the old view, whose first `count`
        // bytes are the result.
        return std::exchange(rest_, rest_.subspan(count)).first(count);
    }

    std::optional<uint8_t> u8() { return integer<uint8_t>(1); }
    std::optional<uint16_t> be16() { return integer<uint16_t>(2); }
    std::optional<uint32_t> be24() { return integer<uint32_t>(3); }
    std::optional<uint32_t> be32() { return integer<uint32_t>(4); }

    std::optional<uint64_t> be64() {
        const auto field = bytes(8);
        if (!field) return std::nullopt;
        return vyx_read_be64(field->first<8>());
    }

    // [BE32 length][that many bytes]
    std::optional<ByteView> length_prefixed() {
        // Reads on a copy, so that a length without its whole body leaves this reader before the
        // length, not after it.
        ByteReader ahead = *this;
        const auto length = ahead.be32();
        const auto field = length ? ahead.bytes(*length) : std::nullopt;
        if (field) *this = ahead;
        return field;
    }

private:
    // `T` must be wide enough for `width` bytes, or the cast drops the high ones.
    template <class T>
    std::optional<T> integer(size_t width) {
        const auto field = bytes(width);
        if (!field) return std::nullopt;
        return static_cast<T>(read_big_endian(*field));
    }

    ByteView rest_;
};

}  // namespace vyx
