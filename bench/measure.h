// What the benchmark's readers share: each stream's frames checked in order, the process's processor
// time and resident memory, and the report as "name value" lines that bench/bench.sh reads.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/checked_video.h"

namespace vyx::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system time of the whole process, in seconds.
inline double processor_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's resident memory in KiB, 0 when the system does not tell.
inline long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// One stream's frames, which must come whole and in order; a gap is a lost frame. Only its own reader
// thread touches it.
struct StreamCheck {
    uint64_t next = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t lost = 0;
    uint64_t faults = 0;     // frames with a wrong byte, or out of order
    bool measuring = false;  // delays and bytes from here on count in the window
    uint64_t window_bytes = 0;
    std::vector<uint32_t> delays_us;

    // `key`: whether the transport calls it a key frame; nothing when it does not say.
    void take(std::span<const uint8_t> frame, std::optional<bool> key, sim::CheckedProfile profile) {
        const uint64_t now = sim::checked_clock_ns();
        const auto read = sim::checked_read(frame);
        if (!read || read->index < next || (key && *key != sim::checked_is_key(profile, read->index)) ||
            frame.size() != sim::checked_frame_size(profile, read->index)) {
            ++faults;
            return;
        }
        lost += read->index - next;
        next = read->index + 1;
        ++frames;
        bytes += frame.size();
        if (!measuring) return;
        window_bytes += frame.size();
        delays_us.push_back(
            static_cast<uint32_t>(std::min<uint64_t>((now - read->sent_ns) / 1000, UINT32_MAX)));
    }
};

// Sums the streams and prints the report. `window_s` is the time over which window_bytes and
// `processor_s` were counted.
inline void report(std::span<const StreamCheck> streams, double window_s, double processor_s) {
    uint64_t frames = 0, bytes = 0, lost = 0, faults = 0, window_bytes = 0;
    std::vector<uint32_t> delays;
    for (const StreamCheck& s : streams) {
        frames += s.frames, bytes += s.bytes, lost += s.lost, faults += s.faults,
            window_bytes += s.window_bytes;
        delays.insert(delays.end(), s.delays_us.begin(), s.delays_us.end());
    }
    std::sort(delays.begin(), delays.end());
    const auto percentile = [&](double p) {
        if (delays.empty()) return 0.0;
        const size_t at =
            std::min(delays.size() - 1, static_cast<size_t>(p * static_cast<double>(delays.size())));
        return delays[at] / 1000.0;
    };
    std::printf("streams %zu\nframes %llu\nbytes %llu\nlost %llu\nfaults %llu\n", streams.size(),
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(faults));
    std::printf("window_s %.2f\nmbit %.2f\n", window_s,
                window_s > 0 ? static_cast<double>(window_bytes) * 8 / window_s / 1e6 : 0.0);
    std::printf("delay_p50_ms %.1f\ndelay_p99_ms %.1f\ndelay_max_ms %.1f\n", percentile(0.5),
                percentile(0.99), delays.empty() ? 0.0 : delays.back() / 1000.0);
    std::printf("cpu_s %.3f\n", processor_s);
}

}  // namespace vyx::bench
