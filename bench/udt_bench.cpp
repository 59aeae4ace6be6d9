// Reliable-UDP throughput between two processes.
//
//   udt_bench receive PORT bbr|native SECONDS
//   udt_bench send HOST PORT bbr|native SECONDS [MBIT]
//
// The sender writes messages of 32,000 bytes, as fast as the connection takes them or paced at MBIT; the
// receiver prints what it received each second and in all, in Mbit/s, once SECONDS have passed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "udt/api.h"

namespace {

using Clock = std::chrono::steady_clock;
using VYX_UDT::UDTSOCKET;

constexpr int kMessageBytes = 32'000;
constexpr int kMss = 1200;  // the kit's own default

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: udt_bench receive PORT bbr|native SECONDS\n"
                 "       udt_bench send HOST PORT bbr|native SECONDS [MBIT]\n");
    std::exit(2);
}

// The library keeps its own last error apart from errno, so the text comes from getlasterror and
// not from perror.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "udt_bench: %s: %s\n", what, UDT::getlasterror().getErrorMessage());
    std::exit(1);
}

bool parse_controller(const char* text) {
    if (std::strcmp(text, "bbr") == 0) return true;
    if (std::strcmp(text, "native") != 0) usage();
    return false;
}

vyx::vyx_sock_addr_t address(const char* host, int port) {
    vyx::vyx_sock_addr_t addr;
    addr.family = vyx::AddressFamily::kIpv4;
    addr.port = static_cast<uint16_t>(port);
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(host, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) usage();
    addr.ip = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
               static_cast<uint8_t>(d)};
    return addr;
}

UDTSOCKET open(bool bbr) {
    // The controller is chosen by a library-wide variable and not by a socket option, so it is set
    // before the socket is made.
    VYX_UDT::udt_use_bbr = bbr;
    const UDTSOCKET u = UDT::socket(vyx::AddressFamily::kIpv4, 1);
    if (u == VYX_UDT::INVALID_UDTSOCK) fail("socket");
    // The kit's buffer sizes.
    const int buffer = 131072;
    // These come before bind or connect, since UDT does not let the packet and buffer sizes change
    // once a socket is in use.
    UDT::setsockopt(u, 0, VYX_UDT::UDT_MSS, &kMss, sizeof kMss);
    UDT::setsockopt(u, 0, VYX_UDT::UDT_SNDBUF, &buffer, sizeof buffer);
    UDT::setsockopt(u, 0, VYX_UDT::UDT_RCVBUF, &buffer, sizeof buffer);
    return u;
}

// 2,500,000 bytes in 1 s give 20 Mbit/s. A span of zero gives 0 instead of a division by zero.
double mbit(uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0;
}

// Serves one sender. The clock starts after accept, so waiting for the sender to connect does not
// lower the rate.
int receive(int port, bool bbr, int seconds) {
    const UDTSOCKET listener = open(bbr);
    if (UDT::bind(listener, address("0.0.0.0", port)) < 0 || UDT::listen(listener, 1) < 0) fail("listen");
    const UDTSOCKET u = UDT::accept(listener, nullptr);
    if (u == VYX_UDT::INVALID_UDTSOCK) fail("accept");
    const int limit_ms = 200;  // so that each second is reported on time
    // Without a limit, recv would wait through a silence, and neither the line for each second nor
    // the end of the run would come on time.
    UDT::setsockopt(u, 0, VYX_UDT::UDT_RCVTIMEO, &limit_ms, sizeof limit_ms);
    std::vector<char> buffer(1 << 20);
    const auto start = Clock::now();
    // Start of the interval now being counted, moved forward at each report.
    auto second = start;
    uint64_t total = 0, this_second = 0;
    for (;;) {
        const int n = UDT::recv(u, buffer.data(), static_cast<int>(buffer.size()));
        // A time-out (6002 or 6003) only means that this round brought nothing.
        if (const int code = UDT::getlasterror().getErrorCode(); n < 0 && code != 6002 && code != 6003) break;
        if (n > 0) total += static_cast<uint64_t>(n), this_second += static_cast<uint64_t>(n);
        const auto now = Clock::now();
        // An interval can run past one second by the length of a recv, so the rate divides by the
        // real span: 3,000,000 bytes in 1.2 s print as 20.00 and not 24.00.
        if (now - second >= std::chrono::seconds(1)) {
            std::printf("second %d: %.2f Mbit/s\n",
                        static_cast<int>(std::chrono::duration<double>(now - start).count()),
                        mbit(this_second, std::chrono::duration<double>(now - second).count()));
            std::fflush(stdout);
            second = now;
            this_second = 0;
        }
        if (now - start >= std::chrono::seconds(seconds)) break;
    }
    // Measured again rather than taken from `seconds`, because an error or a closed connection can
    // end the loop early.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("received %llu bytes in %.2f s: %.2f Mbit/s (%s)\n", static_cast<unsigned long long>(total),
                elapsed, mbit(total, elapsed), bbr ? "bbr" : "native");
    UDT::close(u);
    UDT::close(listener);
    return 0;
}

// Without a rate, the only brake is UDT::send, which waits while the send buffer is full.
int send(const char* host, int port, bool bbr, int seconds, double rate_mbit) {
    const UDTSOCKET u = open(bbr);
    if (UDT::connect(u, address(host, port)) < 0) fail("connect");
    std::vector<char> message(kMessageBytes, 'v');
    const auto start = Clock::now();
    // Time between message starts: at 8 Mbit/s, 32,000 * 8 / 8,000,000 = 0.032 s. It stays in
    // floating point so that high rates are not rounded to whole ticks.
    const auto interval = rate_mbit > 0 ? std::chrono::duration<double>(kMessageBytes * 8 / (rate_mbit * 1e6))
                                        : std::chrono::duration<double>(0);
    uint64_t messages = 0;
    // One second more than asked, so that data still flows through the last second of a receiver
    // started with the same SECONDS.
    while (Clock::now() - start < std::chrono::seconds(seconds + 1)) {
        // The due time comes from the message count, so after a stall the messages that are behind
        // go out without a pause, and the average rate recovers.
        if (rate_mbit > 0) std::this_thread::sleep_until(start + interval * static_cast<double>(messages));
        // send may accept only part of a message; the rest is offered again, so each counted
        // message was handed over whole.
        for (int sent = 0; sent < kMessageBytes;) {
            const int n = UDT::send(u, message.data() + sent, kMessageBytes - sent);
            if (n < 0) fail("send");
            sent += n;
        }
        ++messages;
    }
    // Counts what the library accepted; what arrived is for the receiver to say.
    std::printf("sent %llu messages of %d bytes (%s)\n", static_cast<unsigned long long>(messages),
                kMessageBytes, bbr ? "bbr" : "native");
    UDT::close(u);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) usage();
    // Must come before any other UDT call, and is paired with cleanup below when the run returns
    // normally.
    if (UDT::startup() < 0) fail("startup");
    const std::string mode = argv[1];
    int result = 2;
    if (mode == "receive" && argc == 5) {
        result = receive(std::atoi(argv[2]), parse_controller(argv[3]), std::atoi(argv[4]));
    } else if (mode == "send" && (argc == 6 || argc == 7)) {
        // A rate of 0 stands for no pacing, which is what leaving out MBIT gives.
        result = send(argv[2], std::atoi(argv[3]), parse_controller(argv[4]), std::atoi(argv[5]),
                      argc == 7 ? std::atof(argv[6]) : 0);
    } else {
        usage();
    }
    UDT::cleanup();
    return result;
}
