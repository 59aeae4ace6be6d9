// A two-way IP link with a rate, a tail-drop queue, a delay and random loss, between two TUN
// devices. It treats TCP and UDP alike and needs no netem. bench/link-bench.sh sets it up.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int open_tun(const char* name) {
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &request) < 0) {
        std::perror(name);
        std::exit(1);
    }
    return fd;
}

struct Shape {
    double bits_per_second, one_way_delay, loss, queue_seconds;
};

struct Direction {
    struct Packet {
        double due;
        std::vector<char> bytes;
    };
    int from, to;
    double wire_free_at = 0;
    std::deque<Packet> in_flight{};

    void take(const Shape& shape, std::mt19937& random) {
        char buffer[2048];
        for (ssize_t size; (size = read(from, buffer, sizeof buffer)) > 0;) {
            const double arrived = now();
            const double starts = std::max(arrived, wire_free_at);
            if (starts - arrived > shape.queue_seconds) continue;
            wire_free_at = starts + size * 8 / shape.bits_per_second;
            if (std::bernoulli_distribution(shape.loss)(random)) continue;
            in_flight.push_back({wire_free_at + shape.one_way_delay, {buffer, buffer + size}});
        }
    }

    // Returns the seconds until the next packet is due.
    double deliver() {
        for (; !in_flight.empty() && in_flight.front().due <= now(); in_flight.pop_front()) {
            const auto& bytes = in_flight.front().bytes;
            if (write(to, bytes.data(), bytes.size()) < 0) continue;  // that end is down: lost
        }
        return in_flight.empty() ? 0.5 : std::max(0.0, in_flight.front().due - now());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: lossy-link TUN_A TUN_B MBIT RTT_MS LOSS_PERCENT\n", stderr);
        return 2;
    }
    const double rtt = std::atof(argv[4]) / 1e3;
    const Shape shape{std::atof(argv[3]) * 1e6, rtt / 2, std::atof(argv[5]) / 100, std::max(rtt, 0.02)};
    const int a = open_tun(argv[1]), b = open_tun(argv[2]);
    Direction directions[] = {{a, b}, {b, a}};
    std::mt19937 random(1);
    for (;;) {
        double wait = 0.5;
        for (auto& direction : directions) {
            direction.take(shape, random);
            wait = std::min(wait, direction.deliver());
        }
        pollfd fds[] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        const timespec limit{0, static_cast<long>(wait * 1e9)};
        ppoll(fds, 2, &limit, nullptr);
    }
}
