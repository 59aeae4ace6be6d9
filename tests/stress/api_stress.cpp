// api_stress [--seed N] [--seconds S] [--threads T]
//
// The whole interface at once: T threads (8 by default) call exports at random for S seconds, with
// handles that are live, already closed or made up, while the callbacks call exports of their own (close,
// stop, connect) now and then. The simulated camera and its cloud run in vyxsim, which drops one of the
// camera's sessions now and then. Between rounds the lifecycle thread stops the others at a call's end
// and releases the kit, starts it again, resets it, or leaves it released for a while, as promise 1
// allows. A watchdog turns a call that does not return into a failure with every thread's stack.
//
// At the end the kit is released: no callback may come after that, the kit's threads must be gone, and
// the memory monitor must be back at the level of an earlier round's release.
//
// The seed (VYX_STRESS_SEED, else drawn) is printed first: each thread draws from its own generator, seeded
// from it, so that a run can be made again with the same choices, if not in the same order across threads.
// VYX_STRESS_SECONDS gives the length when --seconds does not.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/memory.h"
#include "support/udt_peers.h"
#include "udt/api.h"
#include "vyx_client.h"

// Drives the kit's exports from worker threads and from the kit's own callbacks, and judges the
// run by hangs, late callbacks, memory and threads rather than by the results of the random calls.
// A worker draws a call, takes ids from the shared tables of connections and streams, and makes it
// through CALL, which records it for the watchdog thread; callbacks use and update the same
// tables. main starts the camera before any thread, makes a short run that gives the level, then
// the full run, and compares the two. Within a run the kit is started before the workers, and
// released only while they are parked or joined.
extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Given to vyxsim with --eid, so the camera and the lookups by id agree on it.
constexpr const char* kCameraEid = "1212100000WB";
// The user and the password are not passed to vyxsim, so they have to be ones that it takes by
// itself: otherwise no login succeeds and hardly any code behind a login is reached.
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secret";
// The path that the simulated camera names in its list of recordings.
constexpr const char* kRecordingPath = "/rec/1/clip.h264";

// No call returned for this long: the kit hangs.
constexpr auto kNoProgressLimit = 30s;
// One call that has not returned for this long hangs, whatever the others do: longer than the slowest
// export may block (an online-status query over TCP, twice 15 s).
constexpr auto kCallLimit = 90s;
// How long the end may take to come back to the level: threads left to finish are given their time.
constexpr auto kSettleLimit = 30s;
// How often the camera drops one of its sessions.
constexpr int kDropEveryMs = 1500;

// Connections and streams that the threads share. Slots hold ids; an empty slot holds kEmpty.
constexpr int kConnSlots = 24;
// The threads connect while fewer than this many are open; callbacks add a few more.
constexpr int kLiveConns = 12;
constexpr int kStreamSlots = 64;
constexpr int kStaleSlots = 32;
// Ids that are remembered are 0 or more, so this cannot be one of them. It is also among the
// made-up ids: forget_conn(INT_MIN) then only writes empty over empty and leaves a stale slot that
// reads as empty.
constexpr int kEmpty = INT_MIN;

// Milliseconds on the steady clock, so that a change of the wall clock cannot look like a hang.
// The values mean something only when compared with each other.
int64_t now_ms() {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- The camera ----

struct Camera {
    // Above 0 while there is a camera to stop.
    pid_t pid = -1;
    // The read end of the camera's standard output: start_camera reads it first, then the drain
    // thread alone.
    int out = -1;
    // The ports and hosts are filled in by start_camera before any thread exists and do not change
    // afterwards, so the workers and callbacks read them without a lock.
    uint16_t port = 0;
    uint16_t lan_port = 0;
    char kvr_hosts[2][64] = {};
    uint32_t kvr_port = 0;
};
Camera g_camera;

void stop_camera() {
    // The guard matters: kill with -1 would signal every process that this one may signal.
    if (g_camera.pid > 0) {
        kill(g_camera.pid, SIGKILL);
        // Reaps the child, so that no zombie stays behind. Setting the pid to -1 then makes a
        // second call do nothing.
        waitpid(g_camera.pid, nullptr, 0);
        g_camera.pid = -1;
    }
}

// Started before any thread, so that the fork copies only this one; the camera dies with this process,
// however it ends.
bool start_camera() {
    int pipe_ends[2];
    // Both ends close on exec, so neither the camera nor a debugger started later keeps a stray
    // copy of the pipe. The dup2 in the child makes a descriptor without that flag, which is the
    // one the camera writes to.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
    // Taken before the fork, for the child to compare with.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come any more. The child has
        // then been given another parent, which this comparison shows, and it leaves by itself.
        if (getppid() != parent) _exit(1);
        dup2(pipe_ends[1], STDOUT_FILENO);
        char drop_every[16];
        std::snprintf(drop_every, sizeof drop_every, "%d", kDropEveryMs);
        const char* argv[] = {VYX_SIM_PROGRAM, "--port",   "0",          "--cloud",
                              "--eid",         kCameraEid, "--lan-port", "0",
                              "--drop-every",  drop_every, nullptr};
        execv(argv[0], const_cast<char**>(argv));
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers that the
        // child copied from its parent. The parent sees the pipe end and start_camera returns
        // false.
        _exit(127);
    }
    // With this copy open, the read below would wait for ever on a camera that had died; once it
    // is closed, read returns 0 instead.
    close(pipe_ends[1]);
    g_camera.pid = pid;
    g_camera.out = pipe_ends[0];
    // "listening on 127.0.0.1:PORT, ...", "lan port N", "cloud kvr HOST,HOST port PORT eid ID"
    std::string pending;
    bool listening = false, lan = false, cloud = false;
    char buffer[512];
    // Waits until all three lines have come, in whatever order. There is no time limit here, and
    // the watchdog is not running yet.
    while (!(listening && lan && cloud)) {
        const ssize_t n = read(g_camera.out, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
        // A read may end in the middle of a line or bring several. Complete lines are taken off
        // the front, and an unfinished rest stays in pending until the next read.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            unsigned a = 0, b = 0;
            char first[64] = {}, second[64] = {};
            if (std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &a) == 1) {
                g_camera.port = static_cast<uint16_t>(a);
                listening = true;
            } else if (std::sscanf(line.c_str(), "lan port %u", &a) == 1) {
                g_camera.lan_port = static_cast<uint16_t>(a);
                lan = true;
            } else if (std::sscanf(line.c_str(), "cloud kvr %63[^,],%63s port %u", first, second, &b) == 3) {
                // Each scan stops at 63 characters plus the terminator, which fits the 64 bytes of
                // both arrays, so the whole array is copied.
                std::memcpy(g_camera.kvr_hosts[0], first, sizeof first);
                std::memcpy(g_camera.kvr_hosts[1], second, sizeof second);
                g_camera.kvr_port = b;
                cloud = true;
            }
        }
    }
    return true;
}

// What the camera says from now on goes nowhere, but must be read, or its writes would block.
void drain_camera(const std::atomic<bool>& stop) {
    // Runs on its own thread. While the camera is silent the read blocks and the flag is not
    // looked at, so ending this thread takes the camera's death as well as the flag.
    char buffer[512];
    while (!stop && read(g_camera.out, buffer, sizeof buffer) > 0) {
    }
}

// ---- Calls in flight, and the watchdog ----

struct Flight {
    // Null marks a free slot. Otherwise it points to a string literal made by CALL, which stays
    // readable even if the call ends while the watchdog is looking at it.
    std::atomic<const char*> name{nullptr};
    std::atomic<int64_t> since{0};
    // The kernel's thread id, which is also what gdb shows and what /proc/self/task lists.
    std::atomic<long> thread{0};
};
// Room for the calls of all workers and of the callbacks at one time. A call that finds no free
// slot is still made and counted, but its own time is not watched.
constexpr int kFlights = 256;
std::array<Flight, kFlights> g_flights;
// When any call last returned, on whichever thread; the watchdog measures the lack of progress
// from here.
std::atomic<int64_t> g_last_return{0};
std::atomic<uint64_t> g_calls{0};
uint64_t g_seed = 0;

// Marks one export call as in flight for the watchdog, from whichever thread it is made.
class Call {
public:
    // Takes the first free slot by compare and exchange, so two threads cannot get the same one
    // and no lock is added around the calls under test.
    explicit Call(const char* name) {
        const int64_t now = now_ms();
        for (int i = 0; i < kFlights; ++i) {
            const char* none = nullptr;
            if (g_flights[i].name.compare_exchange_strong(none, name)) {
                flight_ = &g_flights[i];
                flight_->since = now;
                flight_->thread = static_cast<long>(gettid());
                break;
            }
        }
    }
    // Runs once the export has returned. The time and the count are updated even when no slot was
    // had, so such calls still count as progress.
    ~Call() {
        if (flight_) flight_->name = nullptr;
        g_last_return = now_ms();
        ++g_calls;
    }
    Call(const Call&) = delete;

private:
    Flight* flight_ = nullptr;
};

// The lambda gives the Call object a scope that ends right after the export's return value has
// been made, and lets the macro stand in an expression, for void exports as well. The arguments
// are evaluated inside it, after the call has been marked.
#define CALL(name, ...)               \
    ([&] {                            \
        const Call in_flight_(#name); \
        return name(__VA_ARGS__);     \
    }())

// Called from the watchdog thread while other threads may be stuck inside the kit. It prints the
// table, lets gdb print the stacks and ends the process without joining anything.
[[noreturn]] void report_hang(const char* why) {
    std::fprintf(stderr, "api_stress: seed %llu: %s. Calls in flight:\n",
                 static_cast<unsigned long long>(g_seed), why);
    const int64_t now = now_ms();
    for (const Flight& flight : g_flights) {
        const char* name = flight.name;
        if (name)
            std::fprintf(stderr, "  %s on thread %ld for %lld ms\n", name, flight.thread.load(),
                         static_cast<long long>(now - flight.since));
    }
    std::fflush(stderr);
    // Every thread's stack, from a debugger attached to this process.
    char pid[16];
    std::snprintf(pid, sizeof pid, "%d", getpid());
    const char* argv[] = {"gdb", "-p", pid, "-batch", "-nx", "-ex", "thread apply all bt", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends gdb's standard output to standard error, next to the table printed above.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t debugger = -1;
    if (posix_spawnp(&debugger, "gdb", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
        // Waits for gdb to finish, since the stacks can be read only while this process is still
        // there.
        waitpid(debugger, nullptr, 0);
    } else {
        std::fprintf(stderr, "api_stress: no gdb to print the stacks with\n");
    }
    posix_spawn_file_actions_destroy(&actions);
    stop_camera();
    std::fflush(stderr);
    // _exit rather than exit: static destructors and exit handlers could block on, or pull data
    // from under, the threads that hang. The status 3 tells a hang from a failed check, which
    // gives 1.
    _exit(3);
}

// Looks at the table every 200 ms and applies two limits: one for the age of a single call, and
// one for the time in which no call at all came back. The first catches one stuck thread while the
// others keep working; the second notices sooner when everything stands still.
void watch(const std::atomic<bool>& stop) {
    while (!stop) {
        std::this_thread::sleep_for(200ms);
        const int64_t now = now_ms();
        // The lack of returns counts only while some call is in flight: workers that sleep or are
        // parked make no calls, and that is no hang.
        bool in_flight = false;
        for (const Flight& flight : g_flights) {
            if (!flight.name) continue;
            in_flight = true;
            if (now - flight.since > std::chrono::duration_cast<milliseconds>(kCallLimit).count()) {
                report_hang("a call has not returned");
            }
        }
        if (in_flight &&
            now - g_last_return > std::chrono::duration_cast<milliseconds>(kNoProgressLimit).count())
            report_hang("no call has returned");
    }
}

// ---- Shared handles ----

std::array<std::atomic<int>, kConnSlots> g_conns;
// A ring of the last 32 connection ids given to forget_conn. It is not emptied by a release, so
// ids from before a restart are tried on the kit that follows.
std::array<std::atomic<int>, kStaleSlots> g_stale_conns;
// Counts on without a reset; the index is the remainder by 32, so the 33rd id goes over the first.
// When the counter wraps, the ring carries on in step, since 32 divides its range.
std::atomic<unsigned> g_stale_next{0};
// The value is kept in the byte above the stream id in g_streams, and streams() builds its case
// labels from it. kKinds is the number of kinds, for drawing one.
enum Kind : uint32_t { kLive, kVod, kVod2, kDown, kChat, kKinds };
// (conn + 1) << 32 | kind << 24 | stream; 0 is empty.
std::array<std::atomic<uint64_t>, kStreamSlots> g_streams;

// For example connection 3, kDown and stream 5 give 4 << 32 | 3 << 24 | 5, or 0x403000005. Adding
// 1 to the connection keeps connection 0 with kLive from looking like an empty slot. Only the low
// 24 bits of the stream id are kept.
uint64_t pack_stream(int conn, Kind kind, int stream) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(conn) + 1) << 32) | (uint64_t{kind} << 24) |
           (static_cast<uint32_t>(stream) & 0xFFFFFF);
}

// One generator and the draws made from it. It has no lock, so each thread uses its own object.
struct Rng {
    std::mt19937_64 engine;
    // From 0 to n - 1; for n = 0 it gives 0 without drawing, so that there is no division by zero.
    uint64_t below(uint64_t n) { return n ? engine() % n : 0; }
    bool one_in(uint64_t n) { return below(n) == 0; }
    // Both ends are included and low must not be above high: between(-1, 4) adds below(6), which
    // is 0 to 5, to -1.
    int between(int low, int high) {
        return low + static_cast<int>(below(static_cast<uint64_t>(high - low) + 1));
    }
};

// Kit threads draw too, each from a generator of its own, seeded from the run's seed.
std::atomic<uint64_t> g_generators{0};
// Made at a thread's first use and kept for its lifetime. The number from g_generators depends on
// which thread comes first, so which callback thread gets which sequence may differ between runs
// with one seed.
Rng& thread_rng() {
    thread_local Rng rng{std::mt19937_64(g_seed * 1000003 + 7919 * ++g_generators)};
    return rng;
}

// Counts taken slots, not logins: a connection that failed to log in holds its slot until it is
// closed or the kit released. Other threads may change the slots during the count, so the limits
// checked with it can be passed by a few.
int live_conns() {
    return static_cast<int>(
        std::count_if(g_conns.begin(), g_conns.end(), [](const auto& slot) { return slot != kEmpty; }));
}

// Called with an id that a connect has just returned. The exchange makes sure that two threads
// never fill the same slot, which would lose one of the ids.
void remember_conn(int conn) {
    for (auto& slot : g_conns) {
        int empty = kEmpty;
        if (slot.compare_exchange_strong(empty, conn)) return;
    }
    // No room: the connection goes again at once.
    CALL(vyxc_close_conn, conn);
}

// Empties each slot that holds this id and puts the id in the stale ring, where pick_conn finds it
// for calls on a closed connection. The id need not have been remembered: made-up ones come here
// too.
void forget_conn(int conn) {
    for (auto& slot : g_conns) {
        int expected = conn;
        slot.compare_exchange_strong(expected, kEmpty);
    }
    g_stale_conns[g_stale_next++ % kStaleSlots] = conn;
}

// Records an opened stream for pick_stream. Unlike connections, streams are not closed when the
// table is full: the overwritten one stays open in the kit and ends with its connection, its own
// stop or the release.
void remember_stream(int conn, Kind kind, int stream) {
    for (auto& slot : g_streams) {
        uint64_t empty = 0;
        if (slot.compare_exchange_strong(empty, pack_stream(conn, kind, stream))) return;
    }
    // The table is full: the oldest entries are only a record, so one is written over.
    g_streams[thread_rng().below(kStreamSlots)] = pack_stream(conn, kind, stream);
}

// Called on a stop event. The kind is not compared, only the connection and the stream id.
void forget_stream(int conn, int stream) {
    for (auto& slot : g_streams) {
        const uint64_t value = slot;
        if (value && static_cast<int>((value >> 32) - 1) == conn &&
            static_cast<int>(value & 0xFFFFFF) == stream) {
            // Emptied only if the slot still holds the value that was read: another thread may
            // have put a new stream there in the meantime, and that one must stay.
            uint64_t expected = value;
            slot.compare_exchange_strong(expected, 0);
        }
    }
}

// The ids belong to the kit that has been released; left in place, they would fill up the tables
// and hold back new connections in the next round. The stale ring is left as it is.
void forget_all() {
    for (auto& slot : g_conns) slot = kEmpty;
    for (auto& slot : g_streams) slot = 0;
}

// Small ids may well be live ones; the others cannot be.
int made_up_id(Rng& rng, bool small = true) {
    static constexpr int kIds[] = {-1, INT_MAX, INT_MIN, 1 << 20, 65535, 65536, -17};
    // With small ids allowed, a third of the draws give 0 to 40 and the rest come from the list.
    // Callers that must not hit a live connection by chance pass false.
    return small && rng.one_in(3) ? rng.between(0, 40) : kIds[rng.below(std::size(kIds))];
}

// A connection: mostly a live one, else one that was closed, else one made up. `live_in_ten` says how
// often out of ten a live one is looked for.
int pick_conn(Rng& rng, uint64_t live_in_ten = 6) {
    // One draw decides the order. With the usual 6, values 0 to 5 look for a live id, 6 and 7 for
    // a stale one, and 8 and 9 make one up. A search that finds nothing falls through to the next
    // source, so an id is returned in any case.
    const uint64_t choice = rng.below(10);
    if (choice < live_in_ten) {
        // Random slots rather than a scan, so that no slot is preferred. With 12 of the 24 taken,
        // four tries all miss about once in 16.
        for (int tries = 0; tries < 4; ++tries) {
            const int conn = g_conns[rng.below(kConnSlots)];
            if (conn != kEmpty) return conn;
        }
    }
    if (choice < live_in_ten + 2) {
        const int conn = g_stale_conns[rng.below(kStaleSlots)];
        if (conn != kEmpty) return conn;
    }
    return made_up_id(rng);
}

struct StreamRef {
    int conn;
    int stream;
};

// A stream of this kind: mostly one that was opened, else made up, on a connection picked as above.
StreamRef pick_stream(Rng& rng, Kind kind) {
    // Three times out of four it looks in the table, at eight random slots. The entry may be of a
    // stream that has ended since, which is wanted here as well.
    if (!rng.one_in(4)) {
        for (int tries = 0; tries < 8; ++tries) {
            const uint64_t value = g_streams[rng.below(kStreamSlots)];
            if (value && ((value >> 24) & 0xFF) == kind) {
                return {static_cast<int>((value >> 32) - 1), static_cast<int>(value & 0xFFFFFF)};
            }
        }
    }
    // The two ids are drawn apart, so the stream need not belong to the connection.
    return {pick_conn(rng), made_up_id(rng)};
}

// ---- Callbacks ----

// Set once a release has returned, until the next init: no callback may come meanwhile.
std::atomic<bool> g_released{true};
// Never set back, so one late callback in any round fails the rest of the run.
std::atomic<uint64_t> g_late_callbacks{0};
std::atomic<uint64_t> g_callbacks{0};
// How far the run got: logins, started streams, frames and packages.
std::atomic<uint64_t> g_logins{0};
// Counted from start events that report no error, not from the open calls.
std::atomic<uint64_t> g_starts{0};
std::atomic<uint64_t> g_frames{0};
// Set when the run is over, so that callbacks stop making new work.
std::atomic<bool> g_winding_down{false};

// How many callbacks are inside their body now; release_kit expects 0 once the release has
// returned.
std::atomic<int> g_running_callbacks{0};

// Held by each callback while it runs.
class Heard {
public:
    // The running count goes up before g_released is read. A callback that overlaps the end of a
    // release is thus noticed either here or by release_kit's look at the count.
    Heard() {
        ++g_running_callbacks;
        ++g_callbacks;
        if (g_released) ++g_late_callbacks;
    }
    ~Heard() { --g_running_callbacks; }
    Heard(const Heard&) = delete;
};

// Declared ahead because the callbacks open streams too.
int open_stream(Rng& rng, int conn, Kind kind);

// Counts logins and makes calls on the connection from inside its own callback: closing it,
// opening a stream on it, connecting anew. That is where a lock held by the kit during a callback
// would show up as a hang.
void VYXC_CALL on_connect(int conn, int type, int, int ec, const char* em, const char* host, int,
                          const vyxc_dev_info_t* dev_info) {
    const Heard heard;
    Rng& rng = thread_rng();
    // Whatever the kit hands over is readable during the call.
    volatile size_t read_all = std::strlen(em ? em : "") + std::strlen(host ? host : "");
    if (dev_info) read_all = read_all + std::strlen(dev_info->eid ? dev_info->eid : "");
    (void)read_all;
    if (type == VYXC_EVENT_CONNECT && ec == 0) ++g_logins;
    if (g_winding_down) return;
    if (rng.one_in(8)) {
        // Returns right after closing, so that the rest of the callback does not go on using the
        // connection it has just given up.
        CALL(vyxc_close_conn, conn);
        forget_conn(conn);
        return;
    }
    if (type == VYXC_EVENT_CONNECT && ec == 0 && rng.one_in(3))
        open_stream(rng, conn, Kind(rng.below(kKinds)));
    // The limit here is all 24 slots, where the workers stop at 12, so callbacks can still connect
    // when the workers no longer do.
    if (rng.one_in(20) && live_conns() < kConnSlots) {
        const int made = CALL(vyxc_connect_by_hostname, "127.0.0.1", g_camera.port, kUser, kPassword,
                              static_cast<int>(rng.below(2)), VYXC_ENCRYPT_ON, 0);
        if (made >= 0) remember_conn(made);
    }
    if (rng.one_in(10)) CALL(vyxc_set_conn_user_data, conn, &g_callbacks, static_cast<int>(rng.below(2)));
}

// Closes a stream of its kind.
void close_stream(Kind kind, int conn, int stream) {
    // The kind has to match the stream's own, since each service has a close of its own; the
    // default stands for chat.
    switch (kind) {
        case kLive:
            CALL(vyxc_stream_close, conn, stream);
            break;
        case kVod:
            CALL(vyxc_vod_close, conn, stream);
            break;
        case kVod2:
            CALL(vyxc_vod2_close, conn, stream);
            break;
        case kDown:
            CALL(vyxc_down_close, conn, stream);
            break;
        default:
            CALL(vyxc_chat_close, conn, stream);
            break;
    }
}

// The common body of the five event callbacks. It first reads and counts what was reported, and
// only then may act on the stream or its connection.
void on_service_event(Kind kind, int conn, int stream, int event, int ec, const void* info) {
    const Heard heard;
    Rng& rng = thread_rng();
    // For chat the start's info is not a string, so it is not read as one.
    if (event == VYXC_SERVICE_EVENT_START && info && kind != kChat) {
        volatile size_t length = std::strlen(static_cast<const char*>(info));
        (void)length;
    }
    if (event == VYXC_SERVICE_EVENT_START && ec == 0) ++g_starts;
    // Done before the check for winding down, so that the table is kept right even when no new
    // work is made.
    if (event == VYXC_SERVICE_EVENT_STOP) forget_stream(conn, stream);
    if (g_winding_down) return;
    // One draw after the other, so the later chances are of what is left: a connection is closed
    // in 5/6 * 1/25, about one event in 30.
    if (rng.one_in(6)) {
        close_stream(kind, conn, stream);
    } else if (rng.one_in(25)) {
        CALL(vyxc_close_conn, conn);
        forget_conn(conn);
    } else if (event == VYXC_SERVICE_EVENT_STOP && rng.one_in(4)) {
        open_stream(rng, conn, kind);
    } else if (rng.one_in(5)) {
        CALL(vyxc_set_stream_user_data, conn, stream, &g_callbacks, static_cast<int>(rng.below(2)));
        CALL(vyxc_get_stream_user_data, conn, stream, static_cast<int>(rng.below(2)));
    }
}

// The kit does not say which service an event comes from. The kind is therefore fixed at compile
// time, and each module gets an instance of its own as its callback.
template <Kind kind>
void VYXC_CALL on_event(int conn, int stream, int event, int ec, const void* info) {
    on_service_event(kind, conn, stream, event, ec, info);
}

// A rare action on a stream from inside its data.
void on_data(Kind kind, int conn, int stream) {
    const Heard heard;
    ++g_frames;
    if (g_winding_down) return;
    Rng& rng = thread_rng();
    const uint64_t choice = rng.below(4000);
    // Out of 4000 values, 0 and 1 close the stream, 2 closes the connection, and for live streams
    // 3 to 9 ask for a keyframe. For other kinds 3 to 9 fall through to the last branch, which
    // then takes 3 to 19 instead of 10 to 19.
    if (choice < 2) {
        close_stream(kind, conn, stream);
    } else if (choice < 3) {
        CALL(vyxc_close_conn, conn);
        forget_conn(conn);
    } else if (choice < 10 && kind == kLive) {
        CALL(vyxc_stream_insert_keyframe, conn, stream);
    } else if (choice < 20) {
        CALL(vyxc_get_stream_user_data, conn, stream, static_cast<int>(rng.below(2)));
    }
}

template <Kind kind>
void VYXC_CALL on_frame(int conn, int stream, int frame_type, const void* frame) {
    if (frame_type == VYXC_FRAME_VIDEO && frame) {
        const auto* video = static_cast<const vyxc_stream_video_frame_t*>(frame);
        // Reading the last byte checks that the buffer is as long as it claims to be; an empty
        // frame has none.
        volatile uint8_t last = video->len ? video->data[video->len - 1] : 0;
        (void)last;
    }
    on_data(kind, conn, stream);
}

// The data callback of downloads: touches the package's last byte, then goes on like any other
// data.
void VYXC_CALL on_package(int conn, int stream, const vyxc_down_package_t* package) {
    if (package && package->len) {
        volatile uint8_t last = package->data[package->len - 1];
        (void)last;
    }
    on_data(kDown, conn, stream);
}

void VYXC_CALL on_audio(int conn, int stream, const uint8_t* audio, uint32_t len, uint64_t) {
    if (audio && len) {
        volatile uint8_t last = audio[len - 1];
        (void)last;
    }
    on_data(kChat, conn, stream);
}

// Sometimes answers from inside the callback with the same command number. The length 4 leaves out
// the terminator of "back".
void VYXC_CALL on_command(int conn, int command, const void*, int) {
    const Heard heard;
    if (g_winding_down) return;
    Rng& rng = thread_rng();
    if (rng.one_in(3)) CALL(vyxc_cmd_send_notify, conn, command, "back", 4);
}

// Both calls go back into the search service while it is reporting: a stop at any event, and a new
// search from the end event of the one before.
void VYXC_CALL on_search(int event, const vyxc_search_dev_info_t* dev) {
    const Heard heard;
    if (dev) {
        volatile size_t length = std::strlen(dev->eid) + std::strlen(dev->ip);
        (void)length;
    }
    if (g_winding_down) return;
    Rng& rng = thread_rng();
    if (rng.one_in(6)) CALL(vyxc_stop_search_device_service);
    if (event == VYXC_SEARCH_EVENT_END && rng.one_in(3)) CALL(vyxc_search_device, 0, 200);
}

// ---- The exports, drawn at random ----

int open_stream(Rng& rng, int conn, Kind kind) {
    // Stays the same if an open is refused; only ids above 0 are remembered.
    int stream = -1;
    switch (kind) {
        case kLive:
            stream = CALL(vyxc_stream_open, conn, rng.one_in(8) ? 0 : 1, rng.between(1, 2),
                          static_cast<int>(rng.below(2)), 0);
            break;
        case kVod:
            stream = CALL(vyxc_vod_open, conn,
                          rng.one_in(8)   ? nullptr
                          : rng.one_in(4) ? "/no/such"
                                          : kRecordingPath,
                          static_cast<uint32_t>(rng.below(3)));
            break;
        case kVod2: {
            const vyx_date_time_t start = {2023, 11, 14, 22, 13, 20, 0};
            stream = CALL(vyxc_vod2_open, conn, 1, rng.one_in(8) ? nullptr : &start);
            break;
        }
        case kDown:
            stream =
                CALL(vyxc_down_open, conn, rng.one_in(8) ? nullptr : kRecordingPath, rng.between(0, 4000));
            break;
        default:
            stream = CALL(vyxc_chat_open, conn);
            break;
    }
    if (stream > 0) remember_stream(conn, kind, stream);
    return stream;
}

// Called by start_kit for a fresh kit and by settings() at any time, so modules are also set up
// twice, or again after release_a_module took one away.
void init_modules(Rng& rng) {
    // Now and then one of them without its data callback, which it refuses.
    const bool refused = rng.one_in(20);
    CALL(vyxc_stream_init_module, on_event<kLive>, refused ? nullptr : on_frame<kLive>);
    CALL(vyxc_vod_init_module, on_event<kVod>, on_frame<kVod>);
    CALL(vyxc_vod2_init_module, on_event<kVod2>, on_frame<kVod2>);
    CALL(vyxc_down_init_module, on_event<kDown>, on_package);
    CALL(vyxc_chat_init_module, on_event<kChat>, on_audio);
    CALL(vyxc_cmd_init_module, on_command);
}

// Takes one service away while other threads may be using its streams. It stays away until
// init_modules is called again, by settings() or by the next start.
void release_a_module(Rng& rng) {
    switch (rng.below(6)) {
        case 0:
            CALL(vyxc_stream_release_module);
            break;
        case 1:
            CALL(vyxc_vod_release_module);
            break;
        case 2:
            CALL(vyxc_vod2_release_module);
            break;
        case 3:
            CALL(vyxc_down_release_module);
            break;
        case 4:
            CALL(vyxc_chat_release_module);
            break;
        default:
            CALL(vyxc_cmd_release_module);
            break;
    }
}

// Both directories are set in main before the workers start and only read later, so c_str() stays
// valid for the calls that use it.
std::string g_work_dir;
std::string g_log_dir;

// A tenth are null. Of the eight entries two are the camera's id, so it comes up in about 9 of 40
// draws; the others are ids that differ from it, one of them only in the case of its letters.
const char* pick_eid(Rng& rng) {
    static constexpr const char* kEids[] = {kCameraEid, kCameraEid,     "1212100000WC", "12121000",
                                            "",         "1212100000wb", "12134000001P", "ZZZZZZZZZZZZ"};
    return rng.one_in(10) ? nullptr : kEids[rng.below(std::size(kEids))];
}

// Changes settings of the whole kit while other threads connect and stream, and mixes in arguments
// that are null or malformed.
void settings(Rng& rng) {
    switch (rng.below(12)) {
        case 0: {
            // The camera's cloud, or lists that are refused and change nothing.
            const char* hosts[] = {g_camera.kvr_hosts[0], g_camera.kvr_hosts[1]};
            const char* holes[] = {g_camera.kvr_hosts[0], nullptr};
            const vyxc_kvr_info_t good = {hosts, 2, g_camera.kvr_port};
            // The second claims 7 hosts where the array has 2, so it must be turned down by its
            // count, before the entries are read. The last has a null entry within its count.
            const vyxc_kvr_info_t bad[] = {{nullptr, 1, 1}, {hosts, 7, 1}, {hosts, 0, 1}, {holes, 2, 1}};
            if (rng.one_in(2)) {
                CALL(vyxc_set_client_kvr, &good, VYXC_TRANS_UDP);
            } else {
                CALL(vyxc_set_client_kvr, rng.one_in(5) ? nullptr : &bad[rng.below(4)], rng.between(0, 3));
            }
            break;
        }
        case 1: {
            const char* holes[] = {"127.0.0.1", nullptr};
            // None of these is a complete list, so no usable server is ever set here.
            const vyxc_mts_info_t bad[] = {{nullptr, 1, 1, 1}, {holes, 7, 1, 1}, {holes, 2, 1, 1}};
            CALL(vyxc_set_mts_info, rng.one_in(4) ? nullptr : &bad[rng.below(3)]);
            break;
        }
        case 2: {
            static constexpr int kLevels[] = {VYXC_LOG_ALL, VYXC_LOG_NOTIFY, VYXC_LOG_ERROR, VYXC_LOG_NONE};
            // Never to standard output: the run's own lines would drown.
            CALL(vyxc_enable_log, kLevels[rng.below(4)], rng.one_in(2) ? nullptr : g_log_dir.c_str(),
                 VYXC_LOG_NONE);
            break;
        }
        case 3: {
            static constexpr int kSizes[] = {0, -5, 576, 1200, 1400};
            CALL(vyxc_set_mtu, kSizes[rng.below(std::size(kSizes))]);
            break;
        }
        case 4:
            CALL(vyxc_enable_upnp, static_cast<int>(rng.below(2)));
            break;
        case 5:
            CALL(vyxc_register_callbacks, rng.one_in(10) ? nullptr : on_connect);
            break;
        case 6:
            if (rng.one_in(10)) {
                CALL(vyxc_encrypt_config, nullptr, nullptr);
            } else {
                // The same pair that start_kit sets, given again while connections may be using
                // it.
                CALL(vyxc_encrypt_config, vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
            }
            break;
        case 7: {
            const vyxc_client_info_t info = {1,        nullptr,
                                             "stress", "api_stress",
                                             "1.0",    "x86",
                                             2,        "linux",
                                             1,        rng.one_in(2) ? nullptr : "isp"};
            CALL(vyxc_set_client_info, rng.one_in(5) ? nullptr : &info);
            break;
        }
        case 8:
            init_modules(rng);
            break;
        case 9:
            release_a_module(rng);
            break;
        case 10: {
            // Only whether there is one: the text is the kit's buffer, which a new region name overwrites
            // in place, so that reading it races with the client worker by the interface's own design.
            volatile bool named = CALL(vyxc_get_region_name) != nullptr;
            (void)named;
            const char* version = CALL(vyxc_get_version);
            volatile size_t length = std::strlen(version);
            (void)length;
            break;
        }
        default: {
            // Cleared first, and never freed: it is only a local for the export to write to.
            vyxc_eid_info_t info{};
            if (rng.one_in(2)) {
                CALL(vyxc_verify_eid, pick_eid(rng));
            } else {
                CALL(vyxc_get_eid_info, pick_eid(rng), rng.one_in(10) ? nullptr : &info);
            }
            break;
        }
    }
}

void ciphers(Rng& rng) {
    // The buffers are as large as the largest length drawn below, 64 bytes in and 128 out, so a
    // write past out_cap but within the array is not noticed by this function.
    uint8_t key[32], in[64], out[128];
    for (uint8_t& byte : key) byte = static_cast<uint8_t>(rng.below(256));
    for (uint8_t& byte : in) byte = static_cast<uint8_t>(rng.below(256));
    const int type = rng.between(0, 3);
    // Includes -1 and 0, and the room for the output is drawn apart from it, so it is often too
    // small for what is to be written.
    const int in_len = rng.between(-1, 64);
    const int out_cap = rng.between(0, 128);
    const int sealed = CALL(vyxc_default_encrypt_proc, type, key, rng.one_in(4) ? 16 : 32,
                            rng.one_in(10) ? nullptr : in, in_len, out, out_cap);
    if (sealed > 0) {
        uint8_t back[128];
        // Always opened with 32 bytes of key, also when 16 were used to seal. The result is not
        // compared: this asks only that the call copes with such input.
        CALL(vyxc_default_decrypt_proc, type, key, 32, out, sealed, back, sizeof back);
    }
}

// Two draws in eight connect by address, one by id, two close, and the other three get or set user
// data.
void connections(Rng& rng) {
    switch (rng.below(8)) {
        case 0:
        case 1: {
            if (live_conns() >= kLiveConns) break;
            static constexpr const char* kHosts[] = {"127.0.0.1",      "127.0.0.1", "127.0.0.1", "",
                                                     "not an address", "::1",       "127.0.0.77"};
            const char* host = rng.one_in(12) ? nullptr : kHosts[rng.below(std::size(kHosts))];
            const int port = rng.one_in(8) ? rng.between(0, 2) : g_camera.port;
            // One in 6 is wrong, and one in 10 of the rest is null, which leaves the right
            // password in three of four.
            const char* password = rng.one_in(6) ? "wrong" : rng.one_in(10) ? nullptr : kPassword;
            const int conn = CALL(vyxc_connect_by_hostname, host, port, rng.one_in(10) ? nullptr : kUser,
                                  password, rng.between(0, 3), rng.between(0, 3), rng.between(-1, 1));
            // Any id of 0 or more is kept at once, before the login is known: its outcome comes
            // later through on_connect.
            if (conn >= 0) remember_conn(conn);
            break;
        }
        case 2: {
            if (live_conns() >= kLiveConns) break;
            const int conn = CALL(vyxc_connect_by_quelbrix, pick_eid(rng), kUser,
                                  rng.one_in(6) ? "wrong" : kPassword, 0, static_cast<int>(rng.below(16)));
            if (conn >= 0) remember_conn(conn);
            break;
        }
        case 3:
        case 4: {
            // Rarely a live one, or a stale id that may have been given out again: a connection should
            // live long enough to log in and carry streams.
            const uint64_t choice = rng.below(60);
            // Of 60 draws, one looks for a live connection in all cases, one takes a stale or
            // made-up id, and 58 make up one that cannot be live.
            const int conn = choice == 0   ? pick_conn(rng, 10)
                             : choice == 1 ? pick_conn(rng, 0)
                                           : made_up_id(rng, false);
            CALL(vyxc_close_conn, conn);
            forget_conn(conn);
            break;
        }
        case 5:
            CALL(vyxc_set_conn_user_data, pick_conn(rng), &g_calls, static_cast<int>(rng.below(2)));
            break;
        case 6:
            CALL(vyxc_get_conn_user_data, pick_conn(rng), static_cast<int>(rng.below(2)));
            break;
        default: {
            const StreamRef ref = pick_stream(rng, Kind(rng.below(kKinds)));
            if (rng.one_in(2)) {
                CALL(vyxc_set_stream_user_data, ref.conn, ref.stream, &g_calls,
                     static_cast<int>(rng.below(2)));
            } else {
                CALL(vyxc_get_stream_user_data, ref.conn, ref.stream, static_cast<int>(rng.below(2)));
            }
            break;
        }
    }
}

// One draw in six opens a stream; the others act on a stream of the drawn kind, or open one where
// the kind has no such action.
void streams(Rng& rng) {
    const Kind kind = Kind(rng.below(kKinds));
    const uint64_t choice = rng.below(6);
    if (choice == 0) {
        open_stream(rng, pick_conn(rng), kind);
        return;
    }
    const StreamRef s = pick_stream(rng, kind);
    const vyx_date_time_t when = {2023, 11, 14, 22, 13, static_cast<int32_t>(rng.below(60)), 0};
    uint8_t audio[160] = {};
    // Kind and choice are put into one number, which is unique since the choice is below 10: kVod2
    // is 2, so its choice 3 gives 23, a skip. Numbers without a case open a stream instead, for
    // kDown the choices 2 to 5.
    switch (kind * 10 + static_cast<uint32_t>(choice)) {
        case kLive * 10 + 1:
            CALL(vyxc_stream_close, s.conn, s.stream);
            break;
        case kLive * 10 + 2:
            CALL(vyxc_stream_insert_keyframe, s.conn, s.stream);
            break;
        case kLive * 10 + 3:
            CALL(vyxc_stream_set_mode, s.conn, s.stream, static_cast<int>(rng.below(2)));
            break;
        case kVod * 10 + 1:
            CALL(vyxc_vod_close, s.conn, s.stream);
            break;
        case kVod * 10 + 2:
            CALL(vyxc_vod_set_speed, s.conn, s.stream, rng.between(-2, 8));
            break;
        case kVod * 10 + 3:
            CALL(vyxc_vod_skip_to, s.conn, s.stream, static_cast<uint32_t>(rng.below(10)));
            break;
        case kVod2 * 10 + 1:
            CALL(vyxc_vod2_close, s.conn, s.stream);
            break;
        case kVod2 * 10 + 2:
            CALL(vyxc_vod2_set_speed, s.conn, s.stream, rng.between(-2, 8));
            break;
        case kVod2 * 10 + 3:
            CALL(vyxc_vod2_skip_to, s.conn, s.stream, rng.one_in(6) ? nullptr : &when);
            break;
        case kDown * 10 + 1:
            CALL(vyxc_down_close, s.conn, s.stream);
            break;
        case kChat * 10 + 1:
            CALL(vyxc_chat_close, s.conn, s.stream);
            break;
        case kChat * 10 + 2:
        case kChat * 10 + 3:
            // The length runs from 0 to the whole 160 bytes, and it is drawn apart from the
            // pointer, so a null may come with a length above 0.
            CALL(vyxc_chat_write, s.conn, s.stream, rng.one_in(8) ? nullptr : audio,
                 static_cast<uint32_t>(rng.below(sizeof audio + 1)), rng.below(100000));
            break;
        default:
            open_stream(rng, pick_conn(rng), kind);
            break;
    }
}

// Sends notifications and makes the queries that wait for the camera's answer. Each result is
// freed whether or not the query worked, since a block left over would show in the comparison of
// memory at the end.
void commands(Rng& rng) {
    const int conn = pick_conn(rng);
    const int command =
        rng.one_in(6) ? rng.between(0, 3000) : rng.between(VYXC_CMD_USER_FIRST, VYXC_CMD_USER_LAST);
    switch (rng.below(7)) {
        case 0:
            // The length goes up to the 4 characters of the text; -1 and 0 are tried as well.
            CALL(vyxc_cmd_send_notify, conn, command, rng.one_in(5) ? nullptr : "note", rng.between(-1, 4));
            break;
        case 1:
            CALL(vyxc_cmd_send_notify2, conn, command, "note", rng.between(-1, 4),
                 static_cast<int>(rng.below(2)));
            break;
        case 2: {
            vyxc_dev_info_t info{};
            CALL(vyxc_cmd_get_dev_info, conn, rng.one_in(10) ? nullptr : &info);
            CALL(vyxc_cmd_free_dev_info, rng.one_in(10) ? nullptr : &info);
            // If the free above was given null, info still owns its strings and they are freed
            // here. This relies on a free that did get info to leave eid null; otherwise the same
            // strings would be freed twice.
            if (info.eid) CALL(vyxc_cmd_free_dev_info, &info);
            break;
        }
        case 3: {
            const vyxc_rec_file_query_t query = {1, {2023, 11, 14, 0, 0, 0, 0}, {2023, 11, 15, 0, 0, 0, 0}};
            // Cleared so that the free below finds nothing to do when the query failed and wrote
            // no result.
            vyxc_rec_file_list_t list{};
            CALL(vyxc_cmd_get_rec_file_list, conn, rng.one_in(10) ? nullptr : &query, &list);
            CALL(vyxc_cmd_free_rec_file_list_result, &list);
            break;
        }
        case 4: {
            const vyxc_rec_file_query_t query = {1, {2023, 11, 1, 0, 0, 0, 0}, {2023, 12, 1, 0, 0, 0, 0}};
            vyxc_rec_file_date_list_t list{};
            CALL(vyxc_cmd_get_rec_file_date_list, conn, &query, rng.one_in(10) ? nullptr : &list);
            CALL(vyxc_cmd_free_rec_file_date_list_result, &list);
            break;
        }
        case 5: {
            const uint8_t bytes[] = {1, 2, 3, 4};
            const vyxc_remote_config_data_t in = {rng.one_in(4) ? nullptr : bytes,
                                                  static_cast<uint32_t>(rng.below(5))};
            vyxc_remote_config_data_t out{};
            CALL(vyxc_cmd_remote_config, conn, rng.between(1, 20), rng.between(0, 1), &in, &out);
            CALL(vyxc_cmd_free_remote_config_result, &out);
            break;
        }
        default:
            CALL(vyxc_cmd_free_remote_config_result, nullptr);
            break;
    }
}

// Asks the cloud about several ids at once. These calls may block for seconds, so worker() gives
// them only 2 draws in 100.
void queries(Rng& rng) {
    const char* eids[3] = {pick_eid(rng), kCameraEid, rng.one_in(2) ? kCameraEid : "12134000001P"};
    // At most 3, the size of eids; 0 asks about no device at all.
    const int count = rng.between(0, 3);
    if (rng.one_in(2)) {
        vyxc_dev_info_list_t list{};
        CALL(vyxc_get_dev_info, count, rng.one_in(10) ? nullptr : eids, &list);
        CALL(vyxc_free_dev_info, &list);
    } else {
        vyxc_dev_online_status_t status{};
        CALL(vyxc_get_dev_online_status, count, eids, rng.one_in(10) ? nullptr : &status);
        CALL(vyxc_free_dev_online_status, &status);
    }
}

// Searches, scans and device settings without a connection, all against loopback addresses or text
// that is no address.
void lan(Rng& rng) {
    switch (rng.below(7)) {
        case 0: {
            static constexpr const char* kMacs[] = {"00-00-00-00-00-00", "zz", ""};
            const char* mac = rng.one_in(2) ? nullptr : kMacs[rng.below(3)];
            CALL(vyxc_start_search_device_service, rng.one_in(10) ? -1 : 0,
                 rng.one_in(10) ? 0 : g_camera.lan_port, mac, rng.one_in(5) ? nullptr : on_search);
            break;
        }
        case 1:
            CALL(vyxc_stop_search_device_service);
            break;
        case 2:
            CALL(vyxc_search_device, rng.between(0, 2), rng.between(0, 600));
            break;
        case 3: {
            // The pairs are a short range, a long one of 769 addresses (3 * 256 + 1), one in IPv6,
            // one that mixes both families, and one that is no address.
            static constexpr const char* kRanges[][2] = {{"127.0.0.1", "127.0.0.4"},
                                                         {"127.0.0.1", "127.0.3.1"},
                                                         {"::1", "::3"},
                                                         {"127.0.0.1", "::1"},
                                                         {"x", "y"}};
            const auto& range = kRanges[rng.below(std::size(kRanges))];
            CALL(vyxc_scan_device, 0, rng.one_in(10) ? nullptr : range[0], range[1], rng.between(0, 400));
            break;
        }
        case 4: {
            const char* hosts[] = {"127.0.0.1"};
            const vyxc_kvr_info_t info = {rng.one_in(3) ? nullptr : hosts, static_cast<int>(rng.below(2)), 0};
            CALL(vyxc_set_device_kvr, rng.one_in(10) ? nullptr : "127.0.0.1", kUser,
                 rng.one_in(5) ? "wrong" : kPassword, &info, VYXC_TRANS_UDP);
            break;
        }
        case 5: {
            vyxc_kvr_info_t info{};
            uint32_t mode = 0;
            const int ec = CALL(vyxc_get_device_kvr_info, "127.0.0.1", kUser, kPassword, &info,
                                rng.one_in(10) ? nullptr : &mode);
            // Freed only after a success, unlike the results in commands().
            if (ec == 0) CALL(vyxc_free_device_kvr_info, &info);
            break;
        }
        default:
            CALL(vyxc_free_device_kvr_info, nullptr);
            break;
    }
}

// ---- The threads and the rounds ----

std::mutex g_pause_lock;
// Signalled for both directions: by a worker that has parked, and by the lifecycle thread when the
// workers may go on.
std::condition_variable g_pause_changed;
bool g_paused = false;
// How many workers wait in worker(). Like g_paused, it is changed only under g_pause_lock.
int g_parked = 0;
std::atomic<bool> g_stop{false};

// Loops over one random action at a time and parks between actions when asked, so a parked worker
// has no call in flight.
void worker(int index) {
    // The seed depends on the index alone, so worker 2 draws the same sequence in the short first
    // run as in the full one.
    Rng rng{std::mt19937_64(g_seed + static_cast<uint64_t>(index) * 0x9E3779B97F4A7C15ull)};
    while (!g_stop) {
        {
            std::unique_lock lock(g_pause_lock);
            if (g_paused) {
                ++g_parked;
                g_pause_changed.notify_all();
                // Also wakes for g_stop, or a worker parked at the end of the run could never be
                // joined.
                g_pause_changed.wait(lock, [] { return !g_paused || g_stop; });
                --g_parked;
            }
        }
        // Looked at again, because g_stop may have been what ended the wait; no call may be made
        // after that.
        if (g_stop) break;
        // Weights: connections and streams most, the calls that block for seconds least.
        const uint64_t choice = rng.below(100);
        if (choice < 22) {
            connections(rng);
        } else if (choice < 52) {
            streams(rng);
        } else if (choice < 64) {
            commands(rng);
        } else if (choice < 78) {
            settings(rng);
        } else if (choice < 84) {
            ciphers(rng);
        } else if (choice < 93) {
            lan(rng);
        } else if (choice < 95) {
            queries(rng);
        } else {
            std::this_thread::sleep_for(milliseconds(rng.below(20)));
        }
    }
}

// Returns once all workers are parked, so it takes as long as the slowest call in flight; a call
// that never returns is left to the watchdog. The number must be exactly that of the running
// workers, or the wait does not end.
void pause_workers(int threads) {
    std::unique_lock lock(g_pause_lock);
    g_paused = true;
    g_pause_changed.wait(lock, [&] { return g_parked == threads; });
}

// Does not wait for the workers to wake. If pause_workers follows at once, a worker that is still
// asleep stays counted in g_parked and simply goes on waiting.
void resume_workers() {
    const std::lock_guard lock(g_pause_lock);
    g_paused = false;
    g_pause_changed.notify_all();
}

bool g_started = false;

// Starts the kit and sets it up, with no worker running. Returns the kit's error, or 0.
int start_kit(Rng& rng) {
    // Cleared before the init, since callbacks may come from the moment the kit runs. It is set
    // again if the init fails, because then none may come.
    g_released = false;
    const int ec = CALL(vyxc_init_sdk, g_work_dir.c_str(), 0, "stress", 1, rng.one_in(4) ? nullptr : "CN");
    if (ec != 0) {
        g_released = true;
        return ec;
    }
    g_started = true;
    CALL(vyxc_enable_log, VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
    CALL(vyxc_register_callbacks, on_connect);
    CALL(vyxc_encrypt_config, vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    init_modules(rng);
    return 0;
}

// Must be called with the workers parked or joined. Callbacks may still be running when it begins,
// and may be making calls of their own.
void release_kit() {
    CALL(vyxc_release_sdk);
    // Called from an application thread, the release waits for a callback that is running.
    if (g_running_callbacks) ++g_late_callbacks;
    // Set only after the release has returned: callbacks that run while it is at work are allowed.
    g_released = true;
    g_started = false;
    forget_all();
}

std::set<long> threads_now() {
    std::set<long> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        found.insert(std::stol(entry.path().filename().string()));
    }
    return found;
}

// Used for the failure message only. If a thread ends before its file is opened, its name stays
// empty and just the id is printed.
std::string thread_names(const std::set<long>& ids) {
    std::string names;
    for (long id : ids) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", id);
        char name[32] = {};
        if (FILE* file = std::fopen(path, "r")) {
            if (std::fgets(name, sizeof name, file)) name[std::strcspn(name, "\n")] = '\0';
            std::fclose(file);
        }
        names += std::to_string(id) + " " + name + "; ";
    }
    return names;
}

// Tries the condition at least once and then every 10 ms. The time is checked only after a try has
// failed, so a condition that itself takes long can go past the limit by one try.
template <class Condition>
bool settles(Condition condition) {
    const auto deadline = steady_clock::now() + kSettleLimit;
    while (!condition()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One run of `seconds`, with rounds of the lifecycle in between; false on a fault.
bool run(int threads, double seconds, Rng& rng) {
    // Before the workers are made, so that their first calls meet a running kit.
    if (start_kit(rng) != 0) {
        std::fprintf(stderr, "api_stress: the kit did not start\n");
        return false;
    }
    g_stop = false;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back(worker, i);
    const auto end = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
    bool ok = true;
    while (ok && steady_clock::now() < end) {
        // Lets the workers run for half a second to five seconds between two lifecycle steps.
        std::this_thread::sleep_for(milliseconds(rng.between(500, 5000)));
        // The time may have run out during the sleep; the last release is then made after the
        // loop, without another pause.
        if (steady_clock::now() >= end) break;
        pause_workers(threads);
        // Of 20 draws, 9 release and start again, 5 reset, 3 leave the kit released for a while, 2
        // start it twice and 1 releases it twice.
        const uint64_t choice = rng.below(20);
        if (choice < 9) {
            release_kit();
            ok = start_kit(rng) == 0;
        } else if (choice < 14) {
            CALL(vyxc_reset_sdk);
        } else if (choice < 17) {
            // The others run against a released kit for a while.
            release_kit();
            resume_workers();
            std::this_thread::sleep_for(milliseconds(rng.between(100, 800)));
            pause_workers(threads);
            // Leaves the loop with the workers still parked; the block after the loop lets them
            // go.
            if (g_late_callbacks) break;
            ok = start_kit(rng) == 0;
        } else if (choice < 19) {
            // A second start without a release changes nothing.
            const int ec = CALL(vyxc_init_sdk, g_work_dir.c_str(), 0, "stress", 1, nullptr);
            if (ec != VYXC_ERR_REPEAT_CALL) {
                std::fprintf(stderr, "api_stress: a second vyxc_init_sdk gave %d\n", ec);
                ok = false;
            }
        } else {
            // A second release does nothing.
            release_kit();
            release_kit();
            ok = start_kit(rng) == 0;
        }
        if (!ok) std::fprintf(stderr, "api_stress: the kit did not start again\n");
        resume_workers();
        if (g_late_callbacks) break;
    }
    {
        // The flags are changed under the lock although g_stop is atomic: a worker that has just
        // tested its condition and is about to sleep would otherwise miss the notification and
        // never be joined.
        const std::lock_guard lock(g_pause_lock);
        g_stop = true;
        g_paused = false;
        g_pause_changed.notify_all();
    }
    for (std::thread& thread : workers) thread.join();
    // Set only for the last release. In the releases before it callbacks went on making new work,
    // which a release has to cope with too.
    g_winding_down = true;
    release_kit();
    // Cleared for the next run, whose callbacks are to make calls again.
    g_winding_down = false;
    // Nothing may be heard from a released kit, also a while after.
    std::this_thread::sleep_for(200ms);
    if (g_late_callbacks) {
        std::fprintf(stderr, "api_stress: %llu callbacks ran after vyxc_release_sdk had returned\n",
                     static_cast<unsigned long long>(g_late_callbacks.load()));
        ok = false;
    }
    return ok;
}

// The command line goes before the environment. A name given last, without a value, is passed
// over, and an empty variable counts as not set. When false is returned, value is unchanged.
bool option(int argc, char** argv, const char* name, const char* variable, std::string& value) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return (value = argv[i + 1]), true;
    }
    if (const char* set = std::getenv(variable); set && *set) return (value = set), true;
    return false;
}

}  // namespace

// Returns 0 when both runs and the comparisons passed and 1 otherwise; a hang ends the process
// earlier, with 3.
int main(int argc, char** argv) {
    std::string text;
    g_seed =
        option(argc, argv, "--seed", "VYX_STRESS_SEED", text) ? std::stoull(text) : std::random_device{}();
    const double seconds = option(argc, argv, "--seconds", "VYX_STRESS_SECONDS", text) ? std::stod(text) : 20;
    const int threads = option(argc, argv, "--threads", "VYX_STRESS_THREADS", text) ? std::stoi(text) : 8;
    std::printf("api_stress: seed %llu, %g s, %d threads\n", static_cast<unsigned long long>(g_seed), seconds,
                threads);
    std::fflush(stdout);
    // Static storage starts as 0, which could be a real connection id, so both tables are filled
    // with kEmpty first. g_streams needs no such step, since 0 is its empty value.
    for (auto& slot : g_conns) slot = kEmpty;
    for (auto& slot : g_stale_conns) slot = kEmpty;
    // A debugger that this process starts may attach to it, where the system asks.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    if (!start_camera()) {
        std::fprintf(stderr, "api_stress: vyxsim did not start\n");
        return 1;
    }
    std::string().swap(text);
    // The process id keeps runs that go on at the same time out of each other's directories.
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("vyx-stress-" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    g_work_dir = (work / "work").string();
    g_log_dir = (work / "log").string();

    std::atomic<bool> stop{false};
    std::thread drain(drain_camera, std::cref(stop));
    // Set before the watchdog starts: from 0, the first call in flight would look as if nothing
    // had returned for as long as the clock has been counting.
    g_last_return = now_ms();
    std::thread watchdog(watch, std::cref(stop));
    Rng rng{std::mt19937_64(g_seed ^ 0xC0FFEE)};

    // A short first round leaves the kit's lasting records made; its release, once the kit has settled,
    // gives the level.
    bool ok = run(threads, std::min(seconds, 3.0), rng);
    if (ok && !vyx::test::remember_udt_peer_hosts(
                  {"127.0.0.1", "127.0.10.41", "127.0.10.42", "127.0.11.41", "127.0.11.42"})) {
        std::fprintf(stderr, "api_stress: the reliable-UDP peers could not be recorded\n");
        ok = false;
    }
    vyx::MemoryUsage level;
    ok = ok && settles([&] {
             const vyx::MemoryUsage before = vyx::vyx_mem_usage();
             std::this_thread::sleep_for(500ms);
             // Settled means that no reliable-UDP socket is left and that the usage is the same
             // half a second apart. A single look could fall between two frees and give a level
             // that is too high.
             return UDT::socketCount() == 0 && (level = vyx::vyx_mem_usage()) == before;
         });
    // Holds this thread, the drain, the watchdog and whatever the first run has still left, none
    // of which may count as left over later.
    const std::set<long> threads_before = threads_now();
    level = vyx::vyx_mem_usage();
    const uint64_t first_calls = g_calls;

    ok = ok && run(threads, seconds, rng);
    if (ok) {
        vyx::MemoryUsage now;
        // The usage must be equal, not just no higher: less than the level is a difference as
        // well. The last value is kept in now for the message.
        if (!settles([&] { return (now = vyx::vyx_mem_usage()) == level; })) {
            std::fprintf(stderr,
                         "api_stress: memory monitor after the release: blocks %zu -> %zu, bytes %zu -> %zu, "
                         "errors %zu -> %zu\n",
                         level.blocks, now.blocks, level.bytes, now.bytes, level.errors, now.errors);
            ok = false;
        }
    }
    if (ok) {
        // A thread of the first round that was left to finish may have ended since: only new ones count.
        std::set<long> extra;
        const bool gone = settles([&] {
            // Emptied on each try, so that the message names only the threads that were there at
            // the last look.
            extra.clear();
            for (long id : threads_now()) {
                if (!threads_before.contains(id)) extra.insert(id);
            }
            return extra.empty();
        });
        if (!gone) {
            std::fprintf(stderr, "api_stress: threads left after the release: %s\n",
                         thread_names(extra).c_str());
            ok = false;
        }
    }
    // Both helper threads look at this flag. The watchdog was left running until here, so it
    // covered the last release too.
    stop = true;
    stop_camera();  // which ends the drain's read
    drain.join();
    watchdog.join();
    std::error_code ignored;
    // The directory may not be there or may not be removable; neither changes the result of the
    // run.
    std::filesystem::remove_all(work, ignored);
    std::printf(
        "api_stress: seed %llu: %s, %llu calls (%llu in the first round), %llu callbacks: %llu logins, "
        "%llu streams started, %llu frames and packages\n",
        static_cast<unsigned long long>(g_seed), ok ? "passed" : "FAILED",
        static_cast<unsigned long long>(g_calls.load()), static_cast<unsigned long long>(first_calls),
        static_cast<unsigned long long>(g_callbacks.load()), static_cast<unsigned long long>(g_logins.load()),
        static_cast<unsigned long long>(g_starts.load()), static_cast<unsigned long long>(g_frames.load()));
    return ok ? 0 : 1;
}
