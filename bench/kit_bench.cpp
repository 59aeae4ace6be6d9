// The kit through its public header, against vyxsim in other processes, checking every byte it is given.
//
//   kit_bench stream tcp|udt bulk|video COUNT SECONDS HOST:PORT...
//       COUNT connections, spread over the cameras given, each with a live stream; reports the frames,
//       the bytes and Mbit/s, lost and faulty frames, the delay from the camera's send to the callback,
//       the processor time and the resident memory, over SECONDS after the last stream began.
//   kit_bench first-frame TIMES HOST:PORT
//       An encrypted TCP connection by host, TIMES over: the time from the connect call to the first video
//       frame, median and worst.
//   kit_bench by-id DIRECTORY_HOST:PORT EID SECONDS
//       A connection by id through the cloud: the time to the first frame, and from the login to the move
//       onto a direct path (waited for SECONDS).
//   kit_bench idle SECONDS
//       The kit started with nothing to do: its processor time over SECONDS.
//
// Every report is "name value" lines on standard output. The exit status is 1 when a connection failed or
// a frame came with a wrong byte or out of order, 2 for a wrong command line.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "vyx_client.h"

namespace {

using vyx::bench::Clock;
using vyx::bench::StreamCheck;
using vyx::sim::CheckedProfile;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secret";
constexpr int kMostConns = 4096;  // connection ids are small: a table indexed by them will do

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: kit_bench stream tcp|udt bulk|video COUNT SECONDS HOST:PORT...\n"
                 "       kit_bench first-frame TIMES HOST:PORT\n"
                 "       kit_bench by-id DIRECTORY_HOST:PORT EID SECONDS\n"
                 "       kit_bench idle SECONDS\n");
    std::exit(2);
}

struct Endpoint {
    std::string host;
    int port;
};

Endpoint endpoint(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) usage();
    return {text.substr(0, colon), std::atoi(text.c_str() + colon + 1)};
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What the callbacks find, per connection id. A connection's callbacks never run in parallel, and each
// connection's record is read by the main thread only through its atomics until the kit is released.
struct Conn {
    std::atomic<int> login{1};  // 1 pending, else the connect event's code
    std::atomic<bool> direct{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> first_frame{false};
    std::atomic<bool> measuring{false};
    Clock::time_point started{}, logged_in{}, moved{}, first{};
    StreamCheck check;
};

CheckedProfile g_profile = CheckedProfile::kVideo;
std::array<Conn, kMostConns>* g_conns = nullptr;

Conn* conn_of(int id) {
    return id >= 0 && id < kMostConns ? &(*g_conns)[static_cast<size_t>(id)] : nullptr;
}

void VYXC_CALL on_connect(int id, int type, int, int ec, const char*, const char*, int,
                          const vyxc_dev_info_t*) {
    Conn* conn = conn_of(id);
    if (!conn) return;
    const auto now = Clock::now();
    if (type == VYXC_EVENT_CONNECT) {
        conn->logged_in = now;
        // From inside the callback, as the header allows: the stream is asked for at once.
        if (ec == 0 && vyxc_stream_open(id, 1, 1, 0, 0) <= 0) ec = VYXC_ERR_FAILED;
        conn->login = ec;
    } else if (type == VYXC_EVENT_DIRECT_PATH) {
        conn->moved = now;
        conn->direct = true;
    } else if (type == VYXC_EVENT_DISCONNECTED) {
        conn->ended = true;
    }
}

void VYXC_CALL on_stream_event(int id, int, int event, int ec, const void*) {
    Conn* conn = conn_of(id);
    if (!conn) return;
    if ((event == VYXC_SERVICE_EVENT_START && ec != 0) || event == VYXC_SERVICE_EVENT_STOP)
        conn->ended = true;
}

void VYXC_CALL on_stream_data(int id, int, int frame_type, const void* frame) {
    Conn* conn = conn_of(id);
    if (!conn || frame_type != VYXC_FRAME_VIDEO) return;
    const auto* video = static_cast<const vyxc_stream_video_frame_t*>(frame);
    if (!conn->first_frame) {
        conn->first = Clock::now();
        conn->first_frame = true;
    }
    conn->check.measuring = conn->measuring.load(std::memory_order_relaxed);
    conn->check.take({video->data, video->len}, video->type == VYXC_VIDEO_KEY_FRAME, g_profile);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

template <class Condition>
bool wait_until(Condition condition, int ms) {
    for (const auto deadline = Clock::now() + std::chrono::milliseconds(ms); !condition(); sleep_ms(2)) {
        if (Clock::now() > deadline) return false;
    }
    return true;
}

void start_kit() {
    if (const int ec = vyxc_init_sdk("kit-bench", 0, "kit_bench", 1, ""); ec != 0) {
        std::fprintf(stderr, "kit_bench: the kit does not start (%d)\n", ec);
        std::exit(1);
    }
    vyxc_enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_ERROR);
    vyxc_register_callbacks(on_connect);
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    vyxc_stream_init_module(on_stream_event, on_stream_data);
}

int stream(int argc, char** argv) {
    if (argc < 7) usage();
    const std::string proto = argv[2], profile = argv[3];
    const int count = std::atoi(argv[4]), seconds = std::atoi(argv[5]);
    if ((proto != "tcp" && proto != "udt") || (profile != "bulk" && profile != "video") || count < 1 ||
        count >= kMostConns || seconds < 1) {
        usage();
    }
    g_profile = profile == "bulk" ? CheckedProfile::kBulk : CheckedProfile::kVideo;
    std::vector<Endpoint> cameras;
    for (int i = 6; i < argc; ++i) cameras.push_back(endpoint(argv[i]));

    start_kit();
    sleep_ms(200);
    const long idle_kib = vyx::bench::resident_kib();
    std::vector<int> ids;
    const auto begun = Clock::now();
    for (int i = 0; i < count; ++i) {
        const Endpoint& camera = cameras[static_cast<size_t>(i) % cameras.size()];
        const int id =
            vyxc_connect_by_hostname(camera.host.c_str(), camera.port, kUser, kPassword,
                                     proto == "udt" ? VYXC_PROTO_UDT : VYXC_PROTO_TCP, VYXC_ENCRYPT_ON, 0);
        if (!conn_of(id)) {
            std::fprintf(stderr, "kit_bench: connect %d failed (%d)\n", i, id);
            return 1;
        }
        ids.push_back(id);
    }
    int failures = 0;
    const bool all_began = wait_until(
        [&] {
            return std::all_of(ids.begin(), ids.end(), [](int id) {
                const Conn& c = *conn_of(id);
                return c.first_frame || c.login < 0 || c.ended;
            });
        },
        30'000);
    for (int id : ids) {
        const Conn& conn = *conn_of(id);
        if (conn.first_frame) continue;
        if (++failures <= 3)
            std::fprintf(stderr, "kit_bench: connection %d: login %d\n", id, conn.login.load());
    }
    std::printf("began_s %.2f\nfailed %d\n", vyx::bench::seconds_since(begun), failures);
    if (!all_began || failures) std::fprintf(stderr, "kit_bench: %d streams did not begin\n", failures);

    // A second for the start's bursts to pass, then the window.
    sleep_ms(1000);
    for (int id : ids) conn_of(id)->measuring = true;
    const double cpu_before = vyx::bench::processor_seconds();
    const auto window = Clock::now();
    long busy_kib = 0;
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        sleep_ms(100);
        if (tenth == seconds * 5) busy_kib = vyx::bench::resident_kib();
        if (tenth % 10 == 9) {
            std::fprintf(stderr, ".");
        }
    }
    for (int id : ids) conn_of(id)->measuring = false;
    const double window_s = vyx::bench::seconds_since(window);
    const double cpu_s = vyx::bench::processor_seconds() - cpu_before;
    int ended = 0;
    for (int id : ids) ended += conn_of(id)->ended ? 1 : 0;
    for (int id : ids) vyxc_close_conn(id);
    vyxc_release_sdk();

    std::vector<StreamCheck> checks;
    for (int id : ids) checks.push_back(std::move(conn_of(id)->check));
    vyx::bench::report(checks, window_s, cpu_s);
    std::printf("ended %d\nrss_idle_kib %ld\nrss_kib %ld\nrss_per_conn_kib %.0f\n", ended, idle_kib, busy_kib,
                static_cast<double>(busy_kib - idle_kib) / count);
    bool faulty = failures > 0 || ended > 0;
    for (const StreamCheck& c : checks) faulty = faulty || c.faults > 0;
    return faulty ? 1 : 0;
}

int first_frame(int argc, char** argv) {
    if (argc != 4) usage();
    const int times = std::atoi(argv[2]);
    const Endpoint camera = endpoint(argv[3]);
    if (times < 1 || times >= kMostConns) usage();
    start_kit();
    std::vector<double> delays;
    int faults = 0;
    for (int i = 0; i < times; ++i) {
        const auto started = Clock::now();
        const int id = vyxc_connect_by_hostname(camera.host.c_str(), camera.port, kUser, kPassword,
                                                VYXC_PROTO_TCP, VYXC_ENCRYPT_ON, 0);
        Conn* conn = conn_of(id);
        if (!conn) return std::fprintf(stderr, "kit_bench: connect failed (%d)\n", id), 1;
        if (!wait_until([&] { return conn->first_frame || conn->login < 0 || conn->ended; }, 10'000) ||
            !conn->first_frame) {
            return std::fprintf(stderr, "kit_bench: no first frame (%d)\n", conn->login.load()), 1;
        }
        delays.push_back(ms_between(started, conn->first));
        vyxc_close_conn(id);
        faults += static_cast<int>(conn->check.faults);
    }
    vyxc_release_sdk();
    std::sort(delays.begin(), delays.end());
    std::printf("first_frame_median_ms %.1f\nfirst_frame_max_ms %.1f\nfaults %d\n", delays[delays.size() / 2],
                delays.back(), faults);
    return faults ? 1 : 0;
}

int by_id(int argc, char** argv) {
    if (argc != 5) usage();
    const Endpoint directory = endpoint(argv[2]);
    const char* eid = argv[3];
    const int seconds = std::atoi(argv[4]);
    const char* hosts[] = {directory.host.c_str()};
    const vyxc_kvr_info_t kvr = {hosts, 1, static_cast<uint32_t>(directory.port)};
    if (vyxc_set_client_kvr(&kvr, VYXC_TRANS_UDP) != 0) usage();
    start_kit();
    // The directory names the servers that find the device: its first answer is not the connection's.
    if (!wait_until([] { return vyxc_get_region_name() != nullptr; }, 10'000)) {
        return std::fprintf(stderr, "kit_bench: the directory does not answer\n"), 1;
    }
    const auto started = Clock::now();
    const int id = vyxc_connect_by_quelbrix(eid, kUser, kPassword, 0, 0);
    Conn* conn = conn_of(id);
    if (!conn) return std::fprintf(stderr, "kit_bench: connect failed (%d)\n", id), 1;
    if (!wait_until([&] { return conn->first_frame || conn->login < 0 || conn->ended; }, 20'000) ||
        !conn->first_frame) {
        return std::fprintf(stderr, "kit_bench: no first frame by id (%d)\n", conn->login.load()), 1;
    }
    std::printf("login_ms %.1f\nfirst_frame_ms %.1f\n", ms_between(started, conn->logged_in),
                ms_between(started, conn->first));
    std::fflush(stdout);
    const bool moved =
        wait_until([&] { return conn->direct || conn->ended; }, seconds * 1000) && conn->direct;
    if (moved) std::printf("direct_path_ms %.1f\n", ms_between(conn->logged_in, conn->moved));
    sleep_ms(500);  // frames on the new path, checked too
    const bool ended = conn->ended;
    vyxc_close_conn(id);
    vyxc_release_sdk();
    std::printf("moved %d\nframes %llu\nlost %llu\nfaults %llu\n", moved ? 1 : 0,
                static_cast<unsigned long long>(conn->check.frames),
                static_cast<unsigned long long>(conn->check.lost),
                static_cast<unsigned long long>(conn->check.faults));
    return conn->check.faults || ended ? 1 : 0;
}

int idle(int argc, char** argv) {
    if (argc != 3) usage();
    const int seconds = std::atoi(argv[2]);
    if (seconds < 1) usage();
    start_kit();
    sleep_ms(500);
    const double before = vyx::bench::processor_seconds();
    const auto start = Clock::now();
    sleep_ms(seconds * 1000);
    const double cpu_s = vyx::bench::processor_seconds() - before;
    const double window_s = vyx::bench::seconds_since(start);
    vyxc_release_sdk();
    std::printf("window_s %.2f\ncpu_s %.3f\ncpu_percent %.2f\n", window_s, cpu_s, cpu_s / window_s * 100);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    static std::array<Conn, kMostConns> conns;
    g_conns = &conns;
    const std::string mode = argv[1];
    if (mode == "stream") return stream(argc, argv);
    if (mode == "first-frame") return first_frame(argc, argv);
    if (mode == "by-id") return by_id(argc, argv);
    if (mode == "idle") return idle(argc, argv);
    usage();
}
