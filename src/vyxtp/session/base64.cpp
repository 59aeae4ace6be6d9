#include "vyxtp/session/base64.h"

#include <algorithm>

namespace vyx {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Three bytes make one group of four characters, of six bits each.
constexpr size_t kGroupBytes = 3;
constexpr size_t kGroupChars = 4;
constexpr size_t kCharBits = 6;

void encode_group(ByteView bytes, std::span<char> out) {
    const uint64_t bits = read_big_endian(bytes) << 8 * (kGroupBytes - bytes.size());
    for (size_t i = 0; i < kGroupChars; ++i) {
        const auto value = static_cast<size_t>(bits >> kCharBits * (kGroupChars - 1 - i)) % kAlphabet.size();
        out[i] = i <= bytes.size() ? kAlphabet[value] : kPad;
    }
}

std::optional<uint32_t> bits_of(std::string_view group) {
    uint32_t bits = 0;
    for (char c : group) {
        if (static_cast<unsigned char>(c) > 'z') return std::nullopt;
        const size_t value = kAlphabet.find(c);
        bits = bits << kCharBits | (value == kAlphabet.npos ? 0 : static_cast<uint32_t>(value));
    }
    return bits;
}

}  // namespace

int vyx_base64_encode(ByteView in, std::span<char> out) {
    const size_t groups = (in.size() + kGroupBytes - 1) / kGroupBytes;
    const size_t length = groups * kGroupChars;
    if (length >= out.size()) return -1;
    for (size_t i = 0; i < groups; ++i) {
        const ByteView rest = in.subspan(i * kGroupBytes);
        encode_group(rest.first(std::min(rest.size(), kGroupBytes)), out.subspan(i * kGroupChars));
    }
    out[length] = '\0';
    return static_cast<int>(length);
}

int vyx_base64_decode(std::string_view text, ByteSpan out) {
    if (text.size() % kGroupChars != 0) return -1;
    size_t written = 0;
    for (; !text.empty(); text.remove_prefix(kGroupChars)) {
        const auto bits = bits_of(text.substr(0, kGroupChars));
        const size_t count = text[2] == kPad ? 1 : text[3] == kPad ? 2 : kGroupBytes;
        if (!bits || count > out.size() - written) return -1;
        write_big_endian(out.subspan(written, count), *bits >> 8 * (kGroupBytes - count));
        written += count;
    }
    return static_cast<int>(written);
}

}  // namespace vyx
