// Video whose every byte a receiver can check, and which says when the camera sent it: what the camera
// serves for the benchmarks, in place of the clip. Header-only, and free of the kit, so that a plain
// socket sender and reader can use the very same frames.
//
// A frame is [magic "VYXC"][LE32 length][LE64 index][LE64 sent, in ns of the monotonic clock] followed by
// 64-bit words, each the frame's seed plus its position times an odd constant: a byte out of place, a
// frame cut short, run together with another or sent twice all show.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace vyx::sim {

enum class CheckedProfile {
    // 25 frames a second, a key frame of 100 kB every 50 and 18 kB otherwise: 3.9 Mbit/s.
    kVideo,
    // Frames of 32,000 bytes, as fast as the connection takes them: each fits one trunk.
    kBulk,
};

constexpr uint32_t kCheckedFramesPerSecond = 25;
constexpr uint64_t kCheckedKeyInterval = 50;
constexpr size_t kCheckedKeyBytes = 100'000;
constexpr size_t kCheckedDeltaBytes = 18'000;
constexpr size_t kCheckedBulkBytes = 32'000;
constexpr size_t kCheckedHeaderBytes = 24;
constexpr uint32_t kCheckedMagic = 0x43'58'59'56;  // "VYXC" in little-endian order

constexpr size_t checked_frame_size(CheckedProfile profile, uint64_t index) {
    if (profile == CheckedProfile::kBulk) return kCheckedBulkBytes;
    return index % kCheckedKeyInterval == 0 ? kCheckedKeyBytes : kCheckedDeltaBytes;
}

constexpr bool checked_is_key(CheckedProfile profile, uint64_t index) {
    return profile == CheckedProfile::kBulk || index % kCheckedKeyInterval == 0;
}

inline uint64_t checked_clock_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

namespace checked_detail {

constexpr uint64_t kStep = 0x9E37'79B9'7F4A'7C15;

constexpr uint64_t seed(uint64_t index) {
    uint64_t z = index + kStep;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EB;
    return z ^ (z >> 31);
}

inline void put(uint8_t* at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t get(const uint8_t* at, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t{at[i]} << (8 * i);
    return value;
}

}  // namespace checked_detail

// Writes frame `index` into all of `frame`, whose size is the frame's.
inline void checked_fill(std::span<uint8_t> frame, uint64_t index, uint64_t sent_ns) {
    using namespace checked_detail;
    if (frame.size() < kCheckedHeaderBytes) return;
    uint8_t* at = frame.data();
    put(at, kCheckedMagic, 4);
    put(at + 4, frame.size(), 4);
    put(at + 8, index, 8);
    put(at + 16, sent_ns, 8);
    const uint64_t base = seed(index);
    size_t position = kCheckedHeaderBytes;
    for (uint64_t word = base; position + 8 <= frame.size(); position += 8) {
        word += kStep;
        std::memcpy(at + position, &word, 8);  // the host's order: sender and reader share a machine
    }
    put(at + position, base + kStep * (position / 8 - 2), frame.size() - position);
}

struct CheckedFrame {
    uint64_t index;
    uint64_t sent_ns;
};

// The frame's index and send time when every byte is as checked_fill wrote it; nothing otherwise.
inline std::optional<CheckedFrame> checked_read(std::span<const uint8_t> frame) {
    using namespace checked_detail;
    if (frame.size() < kCheckedHeaderBytes) return std::nullopt;
    const uint8_t* at = frame.data();
    if (get(at, 4) != kCheckedMagic || get(at + 4, 4) != frame.size()) return std::nullopt;
    const CheckedFrame read{get(at + 8, 8), get(at + 16, 8)};
    const uint64_t base = seed(read.index);
    size_t position = kCheckedHeaderBytes;
    uint64_t differ = 0;
    for (uint64_t word = base; position + 8 <= frame.size(); position += 8) {
        word += kStep;
        uint64_t found;
        std::memcpy(&found, at + position, 8);
        differ |= found ^ word;
    }
    const size_t tail = frame.size() - position;
    differ |= get(at + position, tail) ^
              (tail ? (base + kStep * (position / 8 - 2)) & (~0ULL >> (64 - 8 * tail)) : 0);
    if (differ != 0) return std::nullopt;
    return read;
}

}  // namespace vyx::sim
