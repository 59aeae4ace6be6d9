// soak [CYCLES]: the kit through its header, connecting, streaming a few frames of live video and closing,
// CYCLES times (5000 by default), against simulated cameras in processes of their own: over TCP and over
// reliable UDP by host, and by id through the cloud's relays over UDP and over TCP, each with an
// encrypting camera and a plain one. After a warm-up it records the process's threads, its descriptors
// and the memory monitor's blocks and bytes in use; at the end they must be back at those levels, and
// the monitor must have seen no bad free. Prints what it measured, and when the memory is not back, the
// blocks by size and place that outnumber those of the warm level; exits 0 when all of it holds.
//
// The two levels are taken alike, so that what is left over is growth. The kit's table of connection ids
// keeps the id of a closed connection resting for 10 s, and lets the rested ones go only when the next
// connection takes an id. Its memory follows the ids live or resting, and its room (the array of their
// states) follows the most of them ever held at once, and stays: both follow the rate of the cycles, and
// so the load on the machine. A level taken straight after cycles held whatever had rested in the last
// 10 s, and a room first reached when the machine sped up stayed at the end: once a bucket of the table
// and its doubled state array, 2,624 bytes, were above a level taken after a slower warm-up. So the
// warm-up ends in a burst of connections that holds more ids at once than the cycles can, and the soak
// fails if a cycle is then given an id past the burst's; and each level is taken once the ids have rested
// out and one more cycle has let them go, so that both hold the same resting id, that cycle's.
//
// Run on a private network: scripts/private-network build/release/bench/soak 5000
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eid/eid.h"
#include "kernel/id_pool.h"
#include "kernel/memory.h"
#include "sim/clip.h"
#include "sim/program.h"
#include "vyx_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vyx::sim::Program;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secret";
// Video frames each cycle checks, after the stream's metadata.
constexpr size_t kFramesEach = 5;
// Long enough for any step of a cycle on a loaded machine; a step that takes longer is a failure.
constexpr auto kStepLimit = 30s;
// The reliable-UDP collector destroys closed sockets on its own round; the kit is at rest well within it.
constexpr auto kSettleLimit = 60s;
// Each of the eight kinds fifteen times: what the kit makes once, on first use, is made.
constexpr int kWarmUpCycles = 120;
// How long the id of a closed connection rests.
constexpr auto kIdRest = std::chrono::milliseconds(vyx::kIdReuseDelayMs);
// Connections opened and closed one after another at the end of the warm-up, in well under the time that
// an id rests: many more than the cycles open in that time, at 5 to 7 a second.
constexpr int kIdRoom = 150;
// Of each vyxsim's lines, as many as are kept: this process's memory is measured.
constexpr size_t kProgramLines = 64;

bool eventually(const std::function<bool()>& condition, Clock::duration limit = kStepLimit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---- What the process holds ----

size_t entries(const char* directory) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++count;
    return count;
}

struct Levels {
    size_t threads = 0;
    size_t descriptors = 0;  // besides the one that lists them
    vyx::MemoryUsage memory;

    bool operator==(const Levels& other) const {
        return threads == other.threads && descriptors == other.descriptors &&
               memory.blocks == other.memory.blocks && memory.bytes == other.memory.bytes;
    }
};

Levels levels() {
    return {entries("/proc/self/task"), entries("/proc/self/fd") - 1, vyx::vyx_mem_usage()};
}

void print(const char* what, const Levels& at) {
    std::printf("%-10s threads %zu, descriptors %zu, monitor %zu blocks %zu bytes, bad frees %zu\n", what,
                at.threads, at.descriptors, at.memory.blocks, at.memory.bytes, at.memory.errors);
}

// ---- The monitor's live blocks, by size and place: what a failed soak kept ----

struct Census {
    static constexpr size_t kRoom = 4096;
    std::array<vyx::LiveBlock, kRoom> blocks;
    size_t count = 0;
    size_t live = 0;  // more than count when they did not all fit
};

// Of one size, from one place in the code.
bool same_place(const vyx::LiveBlock& a, const vyx::LiveBlock& b) {
    return a.size == b.size && a.line == b.line && std::strcmp(a.file, b.file) == 0;
}

void take(Census& census) {
    census.live = vyx::vyx_mem_live_blocks(census.blocks);
    census.count = std::min(census.live, Census::kRoom);
}

size_t count_of(const Census& census, const vyx::LiveBlock& like) {
    return static_cast<size_t>(
        std::count_if(census.blocks.begin(), census.blocks.begin() + census.count,
                      [&](const vyx::LiveBlock& block) { return same_place(block, like); }));
}

void print_kept(const Census& warm, const Census& end) {
    if (warm.live > warm.count || end.live > end.count)
        std::printf("  (the census holds only some blocks)\n");
    for (size_t i = 0; i < end.count; ++i) {
        const vyx::LiveBlock& like = end.blocks[i];
        const auto first = end.blocks.begin();
        if (std::any_of(first, first + i,
                        [&](const vyx::LiveBlock& block) { return same_place(block, like); })) {
            continue;  // counted already
        }
        const size_t now = count_of(end, like), before = count_of(warm, like);
        if (now > before) {
            std::printf("  %zu blocks of %zu bytes from %s:%d, %zu at the warm level\n", now, like.size,
                        like.file, like.line, before);
        }
    }
}

// Static, so that taking them allocates nothing.
Census g_warm_census, g_end_census;

// ---- What the callbacks were told, for the one connection of the cycle ----

struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    int conn = -1;
    int login = 1;  // the connect event's code; 1 until it comes
    int ended = 1;  // a disconnect event's code
    int start = 1;  // the live stream's start code
    bool stopped = false;
    size_t frames = 0;  // video frames that matched the clip, in order
    size_t wrong = 0;   // video frames that did not
};
Heard g_heard;
std::vector<vyx::sim::Frame> g_clip;
int g_highest_id = -1;  // of the cycles' connections

void VYXC_CALL on_connect(int conn, int type, int, int ec, const char*, const char*, int,
                          const vyxc_dev_info_t*) {
    const std::lock_guard lock(g_heard.lock);
    if (conn != g_heard.conn) return;
    if (type == VYXC_EVENT_CONNECT) g_heard.login = ec;
    if (type == VYXC_EVENT_DISCONNECTED) g_heard.ended = ec;
    g_heard.changed.notify_all();
}

void VYXC_CALL on_stream_event(int conn, int, int event, int ec, const void*) {
    const std::lock_guard lock(g_heard.lock);
    if (conn != g_heard.conn) return;
    if (event == VYXC_SERVICE_EVENT_START) g_heard.start = ec;
    if (event == VYXC_SERVICE_EVENT_STOP) g_heard.stopped = true;
    g_heard.changed.notify_all();
}

// Each frame against the clip's frame of the same place, with its type and time stamp.
void VYXC_CALL on_frame(int conn, int, int frame_type, const void* frame) {
    if (frame_type != VYXC_FRAME_VIDEO) return;
    const auto* video = static_cast<const vyxc_stream_video_frame_t*>(frame);
    const std::lock_guard lock(g_heard.lock);
    if (conn != g_heard.conn) return;
    const size_t index = g_heard.frames + g_heard.wrong;
    const vyx::sim::Frame& expected = g_clip[index % g_clip.size()];
    const bool same = video->len == expected.data.size() &&
                      std::memcmp(video->data, expected.data.data(), video->len) == 0 &&
                      video->type == (expected.key ? 1u : 2u) &&
                      video->timestamp == index * 1000 / vyx::sim::kClipFramesPerSecond;
    ++(same ? g_heard.frames : g_heard.wrong);
    g_heard.changed.notify_all();
}

bool wait_for(const std::function<bool(const Heard&)>& condition) {
    std::unique_lock lock(g_heard.lock);
    return g_heard.changed.wait_for(lock, kStepLimit, [&] { return condition(g_heard); });
}

// ---- The cycles ----

struct Camera {
    bool encrypted;
    std::string eid;
    int port = 0;
};

enum class Route { kTcpByHost, kUdtByHost, kUdpRelay, kTcpRelay };
constexpr const char* kRouteNames[] = {"TCP by host", "reliable UDP by host", "by id, UDP relay",
                                       "by id, TCP relay"};

struct Kind {
    Route route;
    const Camera* camera;
    size_t cycles = 0;
    size_t failures = 0;
    Clock::duration time{};
};

int connect(const Kind& kind) {
    const Camera& camera = *kind.camera;
    const int encrypt = camera.encrypted ? VYXC_ENCRYPT_ON : VYXC_ENCRYPT_OFF;
    switch (kind.route) {
        case Route::kTcpByHost:
            return vyxc_connect_by_hostname("127.0.0.1", camera.port, kUser, kPassword, VYXC_PROTO_TCP,
                                            encrypt, 0);
        case Route::kUdtByHost:
            return vyxc_connect_by_hostname("127.0.0.1", camera.port, kUser, kPassword, VYXC_PROTO_UDT,
                                            encrypt, 0);
        case Route::kUdpRelay:
            // Relayed to the end of the cycle: a direct path is looked for only after the cycle is over.
            return vyxc_connect_by_quelbrix(camera.eid.c_str(), kUser, kPassword, 0, VYXC_CONNECT_NO_NAT);
        case Route::kTcpRelay:
            return vyxc_connect_by_quelbrix(camera.eid.c_str(), kUser, kPassword, 0,
                                            VYXC_CONNECT_NO_NAT | VYXC_CONNECT_TCP);
    }
    return -1;
}

// One connection: log in, a few frames of live video checked against the clip, and the close. Nothing
// but the failure, if any, is printed.
bool cycle(Kind& kind, size_t number) {
    const auto started = Clock::now();
    {
        const std::lock_guard lock(g_heard.lock);
        g_heard.conn = -1;
        g_heard.login = g_heard.ended = g_heard.start = 1;
        g_heard.stopped = false;
        g_heard.frames = g_heard.wrong = 0;
    }
    // The id is known to the callbacks before any of them can come: its events wait for the lock.
    std::unique_lock hold(g_heard.lock);
    const int conn = connect(kind);
    g_heard.conn = conn;
    hold.unlock();
    g_highest_id = std::max(g_highest_id, conn);
    const char* failed = nullptr;
    int live = -1;
    if (conn < 0) {
        failed = "the connect was refused";
    } else if (!wait_for([](const Heard& h) { return h.login != 1; }) || g_heard.login != 0) {
        failed = "the login did not succeed";
    } else if ((live = vyxc_stream_open(conn, 1, 1, 0, 0)) <= 0) {
        failed = "the stream did not open";
    } else if (!wait_for([](const Heard& h) { return h.frames + h.wrong >= kFramesEach || h.ended != 1; })) {
        failed = "the video did not come";
    } else if (g_heard.wrong > 0 || g_heard.ended != 1) {
        failed = "the video was not the clip, or the connection ended";
    } else {
        vyxc_stream_close(conn, live);
        if (!wait_for([](const Heard& h) { return h.stopped; })) failed = "the stream did not stop";
    }
    if (conn >= 0) vyxc_close_conn(conn);
    kind.time += Clock::now() - started;
    ++kind.cycles;
    if (!failed) return true;
    ++kind.failures;
    const std::lock_guard lock(g_heard.lock);
    std::printf("cycle %zu, %s, %s: %s (conn %d, login %d, start %d, frames %zu, wrong %zu, ended %d)\n",
                number, kRouteNames[static_cast<int>(kind.route)],
                kind.camera->encrypted ? "encrypted" : "plain", failed, conn, g_heard.login, g_heard.start,
                g_heard.frames, g_heard.wrong, g_heard.ended);
    std::fflush(stdout);
    return false;
}

// Connections opened and closed one after another, whose ids then rest at once; the highest of them, or
// -1 when one was refused.
int open_id_room(const Camera& camera) {
    int highest = -1;
    for (int i = 0; i < kIdRoom; ++i) {
        const int conn = vyxc_connect_by_hostname("127.0.0.1", camera.port, kUser, kPassword, VYXC_PROTO_TCP,
                                                  VYXC_ENCRYPT_OFF, 0);
        if (conn < 0) return -1;
        highest = std::max(highest, conn);
        vyxc_close_conn(conn);
    }
    return highest;
}

std::optional<int> port_of(const Program& camera) {
    // "listening on 127.0.0.1:PORT, user admin, encryption on"
    const auto line = camera.line("listening on 127.0.0.1:", kStepLimit);
    if (!line) return std::nullopt;
    return std::atoi(line->c_str() + std::strlen("listening on 127.0.0.1:"));
}

int run(size_t cycles) {
    g_clip = vyx::sim::split_frames(vyx::sim::clip_bytes());

    // The cloud, and two cameras that join it at its gate, one encrypting and one plain. The cloud
    // offers no LAN address, so that a connection by id takes a relay.
    Program cloud({"--cloud-on", "127.0", "--no-lan"}, kProgramLines);
    // "cloud kvr HOST,HOST port PORT gate HOST:PORT"
    const auto kvr = cloud.line("cloud kvr ", kStepLimit);
    if (!kvr) {
        std::printf("soak: the cloud did not start\n");
        return 2;
    }
    std::istringstream words(*kvr);
    std::string skip, hosts, kvr_port, gate;
    words >> skip >> skip >> hosts >> skip >> kvr_port >> skip >> gate;
    Camera cameras[] = {{true, vyx::eid_encode(100, 65, 1)}, {false, vyx::eid_encode(100, 65, 2)}};
    std::vector<std::unique_ptr<Program>> programs;
    for (Camera& camera : cameras) {
        programs.push_back(std::make_unique<Program>(
            std::vector<std::string>{"--join", gate, "--eid", camera.eid, "--encrypt",
                                     camera.encrypted ? "on" : "off", "--protocol", "both", "--unpaced"},
            kProgramLines));
        const auto port = port_of(*programs.back());
        if (!port || !programs.back()->line("joined the cloud", kStepLimit)) {
            std::printf("soak: a camera did not start\n");
            return 2;
        }
        camera.port = *port;
    }

    const std::string first = hosts.substr(0, hosts.find(',')), second = hosts.substr(hosts.find(',') + 1);
    const char* kvr_hosts[] = {first.c_str(), second.c_str()};
    const vyxc_kvr_info_t kvr_info = {kvr_hosts, 2, static_cast<uint32_t>(std::stoul(kvr_port))};
    if (vyxc_set_client_kvr(&kvr_info, VYXC_TRANS_UDP) != 0) return 2;
    const fs::path work = fs::temp_directory_path() / ("vyx-soak-" + std::to_string(getpid()));
    fs::create_directories(work);
    if (vyxc_init_sdk(work.c_str(), 0, "soak", 1, "") != 0) {
        std::printf("soak: the kit did not start\n");
        return 2;
    }
    vyxc_enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
    vyxc_register_callbacks(on_connect);
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    vyxc_stream_init_module(on_stream_event, on_frame);
    const bool online = eventually([&] {
        const char* ids[] = {cameras[0].eid.c_str(), cameras[1].eid.c_str()};
        vyxc_dev_online_status_t status{};
        const int count = vyxc_get_dev_online_status(2, ids, &status);
        vyxc_free_dev_online_status(&status);
        return count == 2;
    });
    if (!online) {
        std::printf("soak: the cloud did not find the cameras online\n");
        return 2;
    }

    std::vector<Kind> kinds;
    for (Route route : {Route::kTcpByHost, Route::kUdtByHost, Route::kUdpRelay, Route::kTcpRelay}) {
        for (const Camera& camera : cameras) kinds.push_back({route, &camera});
    }
    const auto at_rest = [] {
        Levels now = levels();
        std::this_thread::sleep_for(1s);
        return levels() == now;
    };

    size_t failures = 0;
    // The ids rest out, and the connect of one more cycle lets them go; then the kit comes to rest.
    Kind settling{Route::kTcpByHost, &cameras[1]};
    const auto settle = [&](size_t number) {
        std::this_thread::sleep_for(kIdRest + 1s);
        failures += !cycle(settling, number);
        (void)eventually(at_rest, kSettleLimit);
    };

    const size_t warm_up = std::min<size_t>(kWarmUpCycles, cycles);
    for (size_t i = 0; i < warm_up; ++i) failures += !cycle(kinds[i % kinds.size()], i);
    const int id_room = open_id_room(cameras[1]);
    if (id_room < 0) {
        std::printf("soak: a connection of the warm-up's burst was refused\n");
        return 1;
    }
    settle(warm_up);
    const Levels warm = levels();
    take(g_warm_census);
    print("warm", warm);
    std::fflush(stdout);
    g_highest_id = -1;

    const auto started = Clock::now();
    for (size_t i = warm_up; i < cycles; ++i) {
        failures += !cycle(kinds[i % kinds.size()], i);
        if ((i + 1) % 500 == 0) {
            const Levels now = levels();
            std::printf("after %zu: threads %zu, descriptors %zu, monitor %zu bytes\n", i + 1, now.threads,
                        now.descriptors, now.memory.bytes);
            std::fflush(stdout);
        }
    }
    const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%zu cycles after the warm-up in %.1f s, %.1f a second, %zu failed\n", cycles - warm_up,
                seconds, static_cast<double>(cycles - warm_up) / seconds, failures);
    for (const Kind& kind : kinds) {
        std::printf(
            "  %-22s %-9s %5zu cycles, %6.1f ms each, %zu failed\n",
            kRouteNames[static_cast<int>(kind.route)], kind.camera->encrypted ? "encrypted" : "plain",
            kind.cycles,
            std::chrono::duration<double, std::milli>(kind.time).count() / static_cast<double>(kind.cycles),
            kind.failures);
    }
    settle(cycles);
    const bool back = eventually([&] { return levels() == warm; }, kSettleLimit);
    const Levels end = levels();
    print("end", end);
    if (end.memory != warm.memory) {
        take(g_end_census);
        print_kept(g_warm_census, g_end_census);
    }
    const bool in_room = g_highest_id < id_room;
    std::printf("highest connection id %d, below the warm-up's burst, %d: %s\n", g_highest_id, id_room,
                in_room ? "yes" : "no, so the table's room may have grown");

    vyxc_stream_release_module();
    vyxc_release_sdk();
    std::error_code ignored;
    fs::remove_all(work, ignored);

    const bool held = failures == 0 && back && end.memory.errors == 0 && in_room;
    std::printf("%s\n", held ? "soak: held" : "soak: FAILED");
    return held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long cycles = argc > 1 ? std::strtoul(argv[1], &end, 10) : 5000;
    if (argc > 2 || (argc == 2 && (*end != '\0' || cycles == 0))) {
        std::fprintf(stderr, "Usage: soak [CYCLES]\n");
        return 2;
    }
    return run(cycles);
}
