// The kit through its header alone, when the world around it fails: a link that blacks out for a few
// seconds and for longer than the keepalive, a camera whose process is killed while it sends, a callback
// that holds its worker for two seconds, a work directory where nothing can be written, and a host that
// exits while the kit streams, without releasing it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include "e2e/app.h"
#include "kernel/clock.h"
#include "sim/program.h"
#include "support/support.h"
#include "udt/api.h"

namespace vyx::test {
namespace {

using sim::Program;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Longer than the keepalive's 30 s of silence, after which either end drops a session.
constexpr int kLongBlackOutSeconds = 40;

int loopback_socket(int type, uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot bind on the loopback host";
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Between the kit and the camera on the loopback host: its TCP connections and its reliable-UDP
// datagrams, both ways, until it blacks out. Then it passes nothing: bytes of TCP wait in the kernel,
// as they would wait for a link to come back, and datagrams are lost.
class Forwarder {
public:
    explicit Forwarder(uint16_t camera_port) : camera_(loopback_address(camera_port)) {
        listen(listener_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~Forwarder() {
        running_ = false;
        thread_.join();
        for (const Pipe& pipe : pipes_) {
            close(pipe.near);
            close(pipe.far);
        }
        for (int fd : {listener_, near_, far_}) close(fd);
    }

    uint16_t port(int proto) const { return port_of(proto == VYXC_PROTO_TCP ? listener_ : near_); }
    void black_out(bool on) { dark_ = on; }

private:
    struct Pipe {
        int near, far;
        Bytes to_far, to_near;  // read but not yet written
    };

    // Writes what it can of `pending`; false once the socket has failed.
    static bool flush(int fd, Bytes& pending) {
        if (pending.empty()) return true;
        const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        pending.erase(pending.begin(), pending.begin() + n);
        return true;
    }
    // Reads into `pending` while it is empty; false at the end of the stream or on a failure.
    static bool fill(int fd, Bytes& pending) {
        if (!pending.empty()) return true;
        pending.resize(65536);
        const ssize_t n = recv(fd, pending.data(), pending.size(), MSG_DONTWAIT);
        pending.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    void accept_one() {
        const int near = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (near < 0) return;
        const int far = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(far, reinterpret_cast<const sockaddr*>(&camera_), sizeof camera_) != 0) {
            close(near);
            close(far);
            return;
        }
        pipes_.push_back({near, far, {}, {}});
    }

    void run() {
        Bytes datagram(65536);
        while (running_) {
            std::vector<pollfd> watched = {{listener_, POLLIN, 0}, {near_, POLLIN, 0}, {far_, POLLIN, 0}};
            for (const Pipe& pipe : pipes_) {
                watched.push_back({pipe.near, POLLIN, 0});
                watched.push_back({pipe.far, POLLIN, 0});
            }
            poll(watched.data(), watched.size(), 1);
            if (watched[0].revents & POLLIN) accept_one();
            sockaddr_in from{};
            socklen_t length = sizeof from;
            for (ssize_t n; (n = recvfrom(near_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &length)) > 0;
                 length = sizeof from) {
                client_ = from;
                if (!dark_)
                    sendto(far_, datagram.data(), static_cast<size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&camera_), sizeof camera_);
            }
            for (ssize_t n; (n = recv(far_, datagram.data(), datagram.size(), MSG_DONTWAIT)) > 0;) {
                if (!dark_ && client_)
                    sendto(near_, datagram.data(), static_cast<size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&*client_), sizeof *client_);
            }
            if (dark_) continue;
            std::erase_if(pipes_, [](Pipe& pipe) {
                const bool alive = fill(pipe.near, pipe.to_far) && flush(pipe.far, pipe.to_far) &&
                                   fill(pipe.far, pipe.to_near) && flush(pipe.near, pipe.to_near);
                if (!alive) {
                    close(pipe.near);
                    close(pipe.far);
                }
                return !alive;
            });
        }
    }

    const sockaddr_in camera_;
    const int listener_ = loopback_socket(SOCK_STREAM, 0);
    const int near_ = loopback_socket(SOCK_DGRAM, 0);
    const int far_ = loopback_socket(SOCK_DGRAM, 0);
    std::optional<sockaddr_in> client_;
    std::list<Pipe> pipes_;
    std::atomic<bool> dark_ = false;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

class Faults : public App {
protected:
    // A login to 127.0.0.1:port, over the setup's transport.
    int log_in_at(uint16_t port) {
        const auto logins = [](const Heard& now) { return std::ranges::count(now.events, "conn 1 0"); };
        const auto before = logins(heard());
        const int conn = vyxc_connect_by_hostname("127.0.0.1", port, sim::kDefaultUser, sim::kDefaultPassword,
                                                  GetParam().proto, encrypt(), 0);
        EXPECT_GE(conn, 0);
        EXPECT_TRUE(wait_until([&](const Heard& now) { return logins(now) > before; }));
        return conn;
    }

    // Live video, and the whole of it compared with what the camera sent once `more` frames have come.
    static void expect_video_until(size_t count) {
        ASSERT_TRUE(wait_until([&](const Heard& now) { return now.video[kServiceLive].size() >= count; }));
    }
    static void expect_the_clip() {
        const std::vector<Video> video = heard().video[kServiceLive];
        EXPECT_EQ(video, clip_video(video.size()));
    }
    static size_t frames() { return heard().video[kServiceLive].size(); }
    static size_t count_of(std::string_view start) {
        const Lines events = heard().events;
        return static_cast<size_t>(
            std::ranges::count_if(events, [&](const std::string& e) { return e.starts_with(start); }));
    }

    // The kit's clock moved on by `seconds`, a second at a time, so that each of its timers runs in turn
    // as it would in real time.
    static void let_time_pass(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            vyx_clock_shift(1000);
            std::this_thread::sleep_for(10ms);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, Faults,
                         testing::Values(Setup{kEncryptNone, VYXC_PROTO_TCP},
                                         Setup{kEncryptRsaAes, VYXC_PROTO_TCP},
                                         Setup{kEncryptNone, VYXC_PROTO_UDT},
                                         Setup{kEncryptRsaAes, VYXC_PROTO_UDT}),
                         setup_name);

TEST_P(Faults, AShortBlackOutLeavesTheStreamIntact) {
    init();
    const size_t sockets = UDT::socketCount();
    Forwarder link(camera.address().port);
    const int conn = log_in_at(link.port(GetParam().proto));
    ASSERT_GT(vyxc_stream_open(conn, 1, 1, 0, 0), 0);
    expect_video_until(10);
    // Five seconds of the real clock, as both transports' own timers count them.
    link.black_out(true);
    std::this_thread::sleep_for(5s);
    const size_t before = frames();
    link.black_out(false);
    expect_video_until(before + 100);
    EXPECT_EQ(count_of("conn 3"), 0u);
    EXPECT_EQ(count_of("live stop"), 0u);
    expect_the_clip();
    vyxc_close_conn(conn);
    EXPECT_TRUE(eventually([&] { return camera.sessions() == 0; }));
    // While the link still passes, so that neither end's close is left to wait for a peer that is gone.
    EXPECT_TRUE(eventually([&] { return UDT::socketCount() == sockets; }));
}

TEST_P(Faults, ABlackOutLongerThanTheKeepaliveEndsTheConnectionAndANewOneWorks) {
    init();
    {
        Forwarder link(camera.address().port);
        const int conn = log_in_at(link.port(GetParam().proto));
        ASSERT_GT(vyxc_stream_open(conn, 1, 1, 0, 0), 0);
        expect_video_until(10);
        link.black_out(true);
        let_time_pass(kLongBlackOutSeconds);
        ASSERT_TRUE(wait_for("conn 3 -11"));
        EXPECT_EQ(count_of("conn 3"), 1u);
        expect_the_clip();
        vyxc_close_conn(conn);  // a connection that has ended: only logged
    }
    EXPECT_TRUE(eventually([&] { return camera.sessions() == 0; }));
    forget();
    const int conn = log_in(camera);
    ASSERT_GT(vyxc_stream_open(conn, 1, 1, 0, 0), 0);
    expect_video_until(20);
    expect_the_clip();
    vyxc_close_conn(conn);
}

TEST_P(Faults, ACameraKilledWhileItSendsEndsTheConnectionAndANewOneWorks) {
    init();
    const Lines arguments = {"--unpaced", "--encrypt", encrypt_type() == kEncryptRsaAes ? "on" : "off"};
    std::optional<Program> killed(arguments);
    const auto port = [](const Program& program) {
        // "listening on 127.0.0.1:PORT, user admin, encryption on"
        const auto line = program.line("listening on 127.0.0.1:");
        return line ? static_cast<uint16_t>(std::stoi(line->substr(std::strlen("listening on 127.0.0.1:"))))
                    : uint16_t{0};
    };
    const int conn = log_in_at(port(*killed));
    ASSERT_GT(vyxc_stream_open(conn, 1, 1, 0, 0), 0);
    // Unpaced, the camera sends as fast as the connection takes it, so that the kill cuts into a frame.
    expect_video_until(200);
    killed->kill_now();
    // Over TCP the kernel closes the connection; over reliable UDP the camera falls silent.
    if (GetParam().proto == VYXC_PROTO_UDT) let_time_pass(kLongBlackOutSeconds);
    ASSERT_TRUE(wait_for("conn 3 -11"));
    EXPECT_EQ(count_of("conn 3"), 1u);
    // What came before the kill is whole: no frame of it cut short.
    expect_the_clip();
    vyxc_close_conn(conn);

    forget();
    const Program again(arguments);
    const int next = log_in_at(port(again));
    ASSERT_GT(vyxc_stream_open(next, 1, 1, 0, 0), 0);
    expect_video_until(20);
    expect_the_clip();
    vyxc_close_conn(next);
}

TEST_P(Faults, ACallbackThatStallsForTwoSecondsDelaysButLosesNothing) {
    init();
    std::atomic<int> stalled = -1;
    on_callback([&](const char* service, int conn, int stream) {
        if (std::string_view(service) != "live" || stream <= 0) return;
        int none = -1;
        if (stalled.compare_exchange_strong(none, conn)) std::this_thread::sleep_for(2s);
    });
    const int first = log_in(camera);
    const int second = log_in(camera);
    ASSERT_GT(vyxc_stream_open(first, 1, 1, 0, 0), 0);
    ASSERT_TRUE(eventually([&] { return stalled >= 0; }));
    ASSERT_GT(vyxc_stream_open(second, 1, 1, 0, 0), 0);
    // Both streams go on, the stalled one once its callback has returned: each is the clip, whole and in
    // order, and neither connection ends.
    ASSERT_TRUE(wait_until([&](const Heard& now) {
        return now.live.contains(first) && now.live.at(first).size() >= 200 && now.live.contains(second) &&
               now.live.at(second).size() >= 200;
    }));
    EXPECT_EQ(count_of("conn 3"), 0u);
    for (const int conn : {first, second}) {
        const std::vector<Video> video = heard().live.at(conn);
        EXPECT_EQ(video, clip_video(video.size())) << "connection " << conn;
    }
    vyxc_close_conn(first);
    vyxc_close_conn(second);
    EXPECT_TRUE(eventually([&] { return camera.sessions() == 0; }));
}

// How a child process ended: "exit N", "signal N", or "hung" when it was still running after the limit.
std::string outcome_of(pid_t child) {
    int status = 0;
    const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return "hung";
    }
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WTERMSIG(status));
}

// The host's environment, but that ThreadSanitizer is not to count the threads that the host leaves
// running by exiting without a release: that is the case.
std::vector<std::string> host_environment() {
    std::vector<std::string> words;
    bool tsan = false;
    for (char** word = environ; *word; ++word) {
        std::string text = *word;
        if (text.starts_with("TSAN_OPTIONS=")) {
            text += ":report_thread_leaks=0";
            tsan = true;
        }
        words.push_back(std::move(text));
    }
    if (!tsan) words.emplace_back("TSAN_OPTIONS=report_thread_leaks=0");
    return words;
}

TEST_P(Faults, AHostThatExitsWhileStreamingWithoutAReleaseEndsAsItAsked) {
    for (const char* where : {"main", "callback"}) {
        SCOPED_TRACE(where);
        const TempDir work;
        std::vector<std::string> words = {VYX_EXITING_HOST,
                                          std::to_string(camera.address().port),
                                          GetParam().proto == VYXC_PROTO_UDT ? "udt" : "tcp",
                                          encrypt_type() == kEncryptRsaAes ? "on" : "off",
                                          where,
                                          work.path()};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = host_environment();
        std::vector<char*> envp;
        for (std::string& word : environment) envp.push_back(word.data());
        envp.push_back(nullptr);
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        EXPECT_EQ(outcome_of(child), "exit 0");
        // The camera sees the session go: at once over TCP, after its keepalive over reliable UDP.
        ASSERT_TRUE(eventually([&] {
            if (GetParam().proto == VYXC_PROTO_UDT) let_time_pass(1);
            return camera.sessions() == 0;
        }));
    }
}

// Nothing can be created in the work directory, because it is a file: the directory cache and the
// statistics are not kept, and that is all that is lost.
TEST_P(Faults, AWorkDirectoryThatCannotBeWrittenCostsOnlyWhatItWouldKeep) {
    const TempDir dir;
    const std::string not_a_directory = dir.path("file");
    write_file(not_a_directory, "");
    init_at(not_a_directory);
    const int conn = log_in(camera);
    ASSERT_GT(vyxc_stream_open(conn, 1, 1, 0, 0), 0);
    expect_video_until(20);
    expect_the_clip();
    vyxc_close_conn(conn);
    EXPECT_TRUE(eventually([&] { return camera.sessions() == 0; }));
    EXPECT_EQ(read_file(not_a_directory), "");
}

}  // namespace
}  // namespace vyx::test
