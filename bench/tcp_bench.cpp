// The baseline: the benchmark's frames over plain kernel TCP, with the congestion control asked for.
//
//   tcp_bench serve HOST PORT bulk|video cubic|bbr
//       Sends the frames of sim/checked_video.h to each connection that it accepts, a thread each: video at
//       its rate, bulk as fast as the socket takes it. Runs until it is killed.
//   tcp_bench read cubic|bbr bulk|video COUNT SECONDS HOST:PORT
//       COUNT connections read by one thread with poll, every frame checked; the report of kit_bench
//       stream (bench/measure.h), over SECONDS after the last stream began.
//
// A frame's own header holds its length, so the stream is the frames one after another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"

namespace {

using vyx::bench::Clock;
using vyx::bench::StreamCheck;
using vyx::sim::CheckedProfile;

// Exits with status 2 for bad arguments; fail and a faulty run give 1, so a script can tell them
// apart. Being noreturn, it lets profile_of and main end in it without a value.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tcp_bench serve HOST PORT bulk|video cubic|bbr\n"
                 "       tcp_bench read cubic|bbr bulk|video COUNT SECONDS HOST:PORT\n");
    std::exit(2);
}

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

CheckedProfile profile_of(const std::string& text) {
    if (text == "bulk") return CheckedProfile::kBulk;
    if (text != "video") usage();
    return CheckedProfile::kVideo;
}

// Call this before listen or connect. On Linux the accepted connections take over the listener's
// algorithm, so setting it once there covers every stream served. A kernel that does not offer the
// algorithm makes setsockopt fail, and the run ends rather than measure a different one.
void set_congestion(int fd, const std::string& name) {
    if (name != "cubic" && name != "bbr") usage();
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size())) != 0)
        fail(("congestion control " + name).c_str());
}

// inet_pton reads dotted-decimal addresses only, so a host name ends in the usage text.
sockaddr_in address(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) usage();
    return addr;
}

// send may take only part of the data, so the loop moves on by what was taken until nothing is
// left. False means that the connection is finished.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
        // whole server, the other threads' streams included.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Owns fd and closes it at the end. The loop has no limit of its own: it ends when a write fails,
// usually because the reader has gone.
void send_frames(int fd, CheckedProfile profile) {
    std::vector<uint8_t> frame;
    const auto start = Clock::now();
    for (uint64_t index = 0;; ++index) {
        if (profile == CheckedProfile::kVideo) {
            // Each deadline is counted from the start and not from the previous frame, so a late
            // frame does not push back the ones after it. At 25 frames per second, for example,
            // frame 50 would be due 50 * 1'000'000 / 25 = 2'000'000 us after the start.
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(index * 1'000'000 / vyx::sim::kCheckedFramesPerSecond));
        }
        frame.resize(vyx::sim::checked_frame_size(profile, index));
        // The clock is read just before the write, so time spent blocked in write_all comes after
        // the stamp.
        vyx::sim::checked_fill(frame, index, vyx::sim::checked_clock_ns());
        if (!write_all(fd, frame.data(), frame.size())) break;
    }
    close(fd);
}

int serve(int argc, char** argv) {
    if (argc != 6) usage();
    const CheckedProfile profile = profile_of(argv[4]);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    set_congestion(listener, argv[5]);
    const sockaddr_in addr = address(argv[2], std::atoi(argv[3]));
    if (bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1024) != 0)
        fail("listen");
    // Printed only once listen has succeeded, and flushed because stdout may be a pipe: whoever
    // waits for this line can connect at once.
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        // Turns off Nagle's algorithm, which could hold back the short last segment of a frame
        // until earlier data is acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::thread(send_frames, fd, profile).detach();
    }
}

// One connection's bytes, cut into frames as they come: a read into the free end of one buffer, the
// frames checked where they lie, and the start of the next moved to the front.
struct Reader {
    // An unfinished frame left at the front is shorter than kCheckedKeyBytes, so at least three
    // quarters of the buffer is free at each recv. A full buffer would make recv ask for 0 bytes,
    // and its 0 would look like the end of the stream.
    static constexpr size_t kCapacity = 4 * vyx::sim::kCheckedKeyBytes;

    int fd = -1;
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[kCapacity]};
    // Bytes held at the front of buffer; between reads they are the beginning of one incomplete
    // frame.
    size_t have = 0;
    StreamCheck check;
    // Set by the first whole frame; read_streams leaves its starting phase when all readers have
    // it.
    bool first = false;

    // False at the end of the stream or an error.
    bool read_some(CheckedProfile profile, bool measuring) {
        for (;;) {
            const ssize_t n = recv(fd, buffer.get() + have, kCapacity - have, 0);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            have += static_cast<size_t>(n);
            size_t at = 0;
            while (have - at >= vyx::sim::kCheckedHeaderBytes) {
                uint32_t length = 0;
                // Copied out because a frame can start at any offset, where a direct 32-bit read
                // could be misaligned. The length counts the header too.
                std::memcpy(&length, buffer.get() + at + 4, 4);
                // A length of 0 would never move `at` forward, and one above the largest frame
                // might never fit the buffer. After a bad length the next frame's start is
                // unknown, so the connection is given up.
                if (length < vyx::sim::kCheckedHeaderBytes || length > vyx::sim::kCheckedKeyBytes) {
                    ++check.faults;
                    return false;
                }
                // With 5000 bytes held and frames of 3000, the first is checked, and the other
                // 2000 bytes move to the front to wait for the rest.
                if (have - at < length) break;
                check.measuring = measuring;
                check.take({buffer.get() + at, length}, std::nullopt, profile);
                first = true;
                at += length;
            }
            std::memmove(buffer.get(), buffer.get() + at, have - at);
            have -= at;
        }
    }
};

int read_streams(int argc, char** argv) {
    if (argc != 7) usage();
    const std::string congestion = argv[2];
    const CheckedProfile profile = profile_of(argv[3]);
    const int count = std::atoi(argv[4]), seconds = std::atoi(argv[5]);
    const std::string target = argv[6];
    const size_t colon = target.rfind(':');
    if (count < 1 || seconds < 1 || colon == std::string::npos) usage();
    const sockaddr_in addr = address(target.substr(0, colon), std::atoi(target.c_str() + colon + 1));

    std::vector<Reader> readers(static_cast<size_t>(count));
    for (Reader& reader : readers) {
        reader.fd = socket(AF_INET, SOCK_STREAM, 0);
        set_congestion(reader.fd, congestion);
        if (connect(reader.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
        // Done after connect, so that connect itself still waits and reports its real result.
        fcntl(reader.fd, F_SETFL, O_NONBLOCK);
    }
    std::vector<pollfd> polled;
    // Entry i of polled belongs to readers[i]; the loop below relies on the two keeping the same
    // order.
    for (const Reader& reader : readers) polled.push_back({reader.fd, POLLIN, 0});
    const auto begun = Clock::now();
    auto window = begun;
    double cpu_before = 0;
    // Starting lasts until every stream has delivered a frame, warming for about a second more,
    // and only frames read while measuring are marked for the figures.
    enum { kStarting, kWarming, kMeasuring } phase = kStarting;
    int ended = 0;
    for (;;) {
        // The 100 ms limit lets the phases move on even when no data comes.
        if (poll(polled.data(), polled.size(), 100) < 0 && errno != EINTR) fail("poll");
        for (size_t i = 0; i < readers.size(); ++i) {
            if (polled[i].fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!readers[i].read_some(profile, phase == kMeasuring)) {
                ++ended;
                // poll skips negative descriptors, so an ended stream stops waking the loop; the
                // socket itself is closed after the run.
                polled[i].fd = -1;
            }
        }
        const auto now = Clock::now();
        // A stream that ends before its first frame keeps this false, and the run then gives up
        // after 30 s.
        if (phase == kStarting &&
            std::all_of(readers.begin(), readers.end(), [](const Reader& r) { return r.first; })) {
            std::printf("began_s %.2f\nfailed 0\n", vyx::bench::seconds_since(begun));
            phase = kWarming;
            // First the moment when warming ends, then the start of the measured span.
            window = now + std::chrono::seconds(1);
        } else if (phase == kWarming && now >= window) {
            phase = kMeasuring;
            cpu_before = vyx::bench::processor_seconds();
        } else if (phase == kMeasuring && now - window >= std::chrono::seconds(seconds)) {
            break;
        } else if (phase == kStarting && now - begun > std::chrono::seconds(30)) {
            std::fprintf(stderr, "tcp_bench: the streams did not begin\n");
            return 1;
        }
    }
    // Time, processor use and memory are read before the sockets are closed and the report made,
    // so that work stays out of the figures.
    const double window_s = vyx::bench::seconds_since(window);
    const double cpu_s = vyx::bench::processor_seconds() - cpu_before;
    const long kib = vyx::bench::resident_kib();
    std::vector<StreamCheck> checks;
    for (Reader& reader : readers) {
        close(reader.fd);
        checks.push_back(std::move(reader.check));
    }
    vyx::bench::report(checks, window_s, cpu_s);
    std::printf("ended %d\nrss_kib %ld\n", ended, kib);
    // The server never ends a stream by itself, so one that ended counts as a failure even if its
    // frames were good.
    bool faulty = ended > 0;
    for (const StreamCheck& c : checks) faulty = faulty || c.faults > 0;
    return faulty ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::string mode = argv[1];
    if (mode == "serve") return serve(argc, argv);
    if (mode == "read") return read_streams(argc, argv);
    usage();
}
