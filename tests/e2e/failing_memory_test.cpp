// The kit through its header, with memory that fails: for each step of an application's life (init,
// connect by id, a live stream, a command, close, release) and each n in turn, the n-th allocation from
// the step's start fails. The step must end in success or an error code (or the event that stands for
// one), within bounds, with nothing left allocated once the kit is released, and the kit must start and
// connect again. The camera and its cloud run in vyxsim, so that every allocation of this process is the
// kit's, and its memory can be held to the byte.
//
// The case runs every n up to what the step takes with no failure in steps so that it stays within a
// minute; VYX_FAILING_MEMORY_FULL=1 in the environment runs every n.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kernel/clock.h"
#include "kernel/mem/fault.h"
#include "sim/program.h"
#include "support/support.h"
#include "support/udt_peers.h"
#include "udt/api.h"
#include "vyx_client.h"

namespace vyx::test {
namespace {

using sim::Program;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kCameraEid = "1212100000WB";
// vyxsim's login.
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secret";

// Longer than any state of a connection by id, a command's rpc or a stream's data time-out may last.
constexpr int64_t kTimeoutMs = 10'001;
// Once the failure has happened, the kit's clock jumps this often, so that each time-out that follows
// from it comes at once.
constexpr auto kShiftEvery = milliseconds(500);
// A step that lasts this long has hung.
constexpr auto kHangAfter = milliseconds(45'000);
// Live video frames that make a stream's step: past the first key frame and the metadata.
constexpr int kFrames = 30;
// The n of each step that a strided run tries, at most, besides those of the faults found: each try
// takes seconds, most of them the release's wait for the trans port.
constexpr uint64_t kSampledPerStep = 8;

enum class Step { kInit, kConnect, kStream, kCommand, kClose, kRelease };
constexpr const char* kStepNames[] = {"Init", "Connect", "Stream", "Command", "Close", "Release"};

// What the callbacks heard. They allocate nothing, so that every counted allocation is the kit's.
struct Heard {
    static constexpr int kNone = INT_MIN;
    std::atomic<int> connect_ec = kNone;  // of the connect result
    std::atomic<int> lost_ec = kNone;     // of a disconnection
    std::atomic<int> start_ec = kNone;    // of the live stream's start
    std::atomic<bool> stopped = false;    // the live stream's stop event
    std::atomic<int> frames = 0;
    std::atomic<int> closed = -1;  // the connection closed last; nothing may be heard of it afterwards
    std::atomic<int> late = 0;

    void reset() {
        connect_ec = kNone;
        lost_ec = kNone;
        start_ec = kNone;
        stopped = false;
        frames = 0;
    }
};
Heard g_heard;

void heard_of(int conn) {
    if (conn == g_heard.closed) ++g_heard.late;
}

void VYXC_CALL on_connect(int conn, int type, int, int ec, const char*, const char*, int,
                          const vyxc_dev_info_t*) {
    heard_of(conn);
    if (type == 1) g_heard.connect_ec = ec;
    if (type == 3) g_heard.lost_ec = ec;
}

void VYXC_CALL on_stream_event(int conn, int, int event, int ec, const void*) {
    heard_of(conn);
    if (event == VYXC_SERVICE_EVENT_START) g_heard.start_ec = ec;
    if (event == VYXC_SERVICE_EVENT_STOP) g_heard.stopped = true;
}

void VYXC_CALL on_frame(int conn, int, int frame_type, const void*) {
    heard_of(conn);
    if (frame_type == VYXC_FRAME_VIDEO) ++g_heard.frames;
}

void VYXC_CALL on_command(int conn, int, const void*, int) {
    heard_of(conn);
}

// Times each step, turns a hang into an abort that names it, and once the failure has happened moves
// the kit's clock on, so that a lost request ends in its time-out rather than after it in real time.
class Watchdog {
public:
    Watchdog() : thread_([this] { run(); }) {}
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }

    void begin(Step step, uint64_t n) {
        step_ = step;
        n_ = n;
        started_ = steady_clock::now();
        active_ = true;
    }
    void end() { active_ = false; }

private:
    void run() {
        const MemFaultExempt own;
        auto next_shift = steady_clock::now();
        while (!stop_) {
            std::this_thread::sleep_for(milliseconds(20));
            if (!active_) continue;
            const auto now = steady_clock::now();
            if (vyx_mem_fault_fired() && now >= next_shift) {
                vyx_clock_shift(kTimeoutMs);
                next_shift = now + kShiftEvery;
            }
            if (now - started_.load() > kHangAfter) {
                std::fprintf(stderr, "failing memory: step %s hung with allocation %llu failed\n",
                             kStepNames[static_cast<int>(step_.load())], static_cast<unsigned long long>(n_));
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::atomic<bool> stop_ = false;
    std::atomic<bool> active_ = false;
    std::atomic<Step> step_ = Step::kInit;
    std::atomic<uint64_t> n_ = 0;
    std::atomic<steady_clock::time_point> started_{};
    std::thread thread_;
};

// How a step ended.
struct Outcome {
    int ec = 0;         // 0, or the error code that the kit gave
    bool ended = true;  // false: the step neither succeeded nor failed in time
    const char* what = "";

    static Outcome error(int ec, const char* what) { return {ec, true, what}; }
};

// The camera's host and the relays': the peers that the reliable-UDP library meets in a pass.
const std::vector<std::string> kPeerHosts = {"127.0.0.1", "127.0.10.41", "127.0.10.42", "127.0.11.41",
                                             "127.0.11.42"};

class FailingMemory : public testing::TestWithParam<Step> {
protected:
    void SetUp() override {
        if (!loopback_senders_are_told_apart())
            GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";
        camera_.emplace(std::vector<std::string>{"--port", "0", "--cloud", "--eid", kCameraEid, "--unpaced"});
        const auto kvr = camera_->line("cloud kvr ");
        ASSERT_TRUE(kvr) << testing::PrintToString(camera_->lines());
        // "cloud kvr HOST,HOST port PORT eid ID"
        std::istringstream words(*kvr);
        std::string skip, hosts, port;
        words >> skip >> skip >> hosts >> skip >> port;
        hosts_ = {hosts.substr(0, hosts.find(',')), hosts.substr(hosts.find(',') + 1)};
        const char* texts[] = {hosts_[0].c_str(), hosts_[1].c_str()};
        const vyxc_kvr_info_t kvr_info = {texts, 2, static_cast<uint32_t>(std::stoul(port))};
        ASSERT_EQ(vyxc_set_client_kvr(&kvr_info, VYXC_TRANS_UDP), 0);
    }

    void TearDown() override {
        vyx_mem_fail_nth(0);
        if (conn_ >= 0) vyxc_close_conn(conn_);
        if (started_) release_kit();
        camera_.reset();
    }

    // Every step once, with nothing failed, then as many of the kit's lasting records as can be made at
    // once; from then on a released kit leaves the monitor where it is now.
    void warm_up() {
        for (Step step = Step::kInit; step <= Step::kRelease; step = Step(int(step) + 1)) {
            ASSERT_NO_FATAL_FAILURE(expect_success(step, run(step)));
        }
        ASSERT_TRUE(remember_udt_peer_hosts(kPeerHosts)) << testing::PrintToString(kPeerHosts);
        ASSERT_TRUE(eventually([] { return UDT::socketCount() == 0; }));
        level_ = vyx_mem_usage();
    }

    // How many allocations the step takes when none fails.
    uint64_t allocations_of(Step step) {
        constexpr uint64_t kUncounted = uint64_t{1} << 62;
        prepare(step);
        vyx_mem_fail_nth(kUncounted);
        const Outcome outcome = run(step);
        const uint64_t taken = kUncounted - vyx_mem_fault_left();
        vyx_mem_fail_nth(0);
        expect_success(step, outcome);
        finish();
        return taken;
    }

    // The kit up to the step, with nothing failed. An init starts without the directory's cache of an
    // earlier run: one whose first question to the cloud could not be made reads the cache and asks no
    // more until its refresh, hours later, and the step would wait for the cloud's answer in vain.
    void prepare(Step step) {
        g_heard.reset();
        if (step == Step::kInit) std::filesystem::remove(work_dir_.path("kvr_cache"));
        for (Step before = Step::kInit; before < step; before = Step(int(before) + 1)) {
            ASSERT_NO_FATAL_FAILURE(expect_success(before, run(before)));
            // Closing or releasing with a stream that is still open.
            if (before == Step::kCommand) {
                ASSERT_NO_FATAL_FAILURE(expect_success(Step::kStream, open_stream()));
            }
        }
    }

    // The step with its n-th allocation failed; whether that happened.
    bool try_failing(Step step, uint64_t n) {
        prepare(step);
        if (HasFatalFailure()) return false;
        watchdog_.begin(step, n);
        vyx_mem_fail_nth(n);
        const Outcome outcome = run(step);
        const bool fired = vyx_mem_fault_fired();
        vyx_mem_fail_nth(0);
        watchdog_.end();
        if (fired) {
            EXPECT_TRUE(outcome.ended)
                << kStepNames[int(step)] << " with allocation " << n << " failed: " << outcome.what;
            // The kit may well have got by without it.
            EXPECT_LE(outcome.ec, 0) << kStepNames[int(step)] << " with allocation " << n
                                     << " failed: " << outcome.what;
        } else {
            expect_success(step, outcome);
        }
        finish(step, n);
        return fired;
    }

    // Without a trace of its own: GoogleTest's stack of traces keeps the room that it grew to, which would
    // move the monitor's level.
    static void expect_success(Step step, const Outcome& outcome) {
        EXPECT_TRUE(outcome.ended) << kStepNames[int(step)] << ": " << outcome.what;
        EXPECT_EQ(outcome.ec, 0) << kStepNames[int(step)] << ": " << outcome.what;
    }

    // Released, and back at the level: nothing of the step is left allocated, and no callback of a
    // closed connection came.
    void finish(Step step = Step::kInit, uint64_t n = 0) {
        if (conn_ >= 0) {
            vyxc_close_conn(conn_);
            g_heard.closed = conn_;
            conn_ = -1;
        }
        stream_ = -1;
        if (started_) release_kit();
        EXPECT_EQ(g_heard.late.exchange(0), 0);
        g_heard.closed = -1;
        // Every socket of the kit closed, in real time: one left open would go only once its peer stopped
        // answering, and moving the clock on could make that happen.
        EXPECT_TRUE(eventually([] { return UDT::openSocketCount() == 0; }));
        // A close whose last data nobody acknowledged, as on a relay's path whose pairing never came or
        // went with the camera's side, lingers until it finds the peer dead, some 50 s of the kit's clock
        // on: the clock is moved on for it.
        EXPECT_TRUE(eventually([] {
            if (UDT::socketCount() == 0) return true;
            vyx_clock_shift(100);
            return false;
        }));
        // A failure's own text is still allocated.
        if (HasFailure()) return;
        MemoryUsage now;
        EXPECT_TRUE(eventually([&] { return (now = vyx_mem_usage()) == level_; }))
            << kStepNames[int(step)] << " with allocation " << n << " failed, memory monitor: blocks "
            << level_.blocks << " -> " << now.blocks << ", bytes " << level_.bytes << " -> " << now.bytes
            << ", errors " << level_.errors << " -> " << now.errors;
    }

    // ---- The steps. Between the failure's arming and its end they allocate nothing of their own. ----

    Outcome run(Step step) {
        switch (step) {
            case Step::kInit:
                return init_kit();
            case Step::kConnect:
                return connect();
            case Step::kStream:
                return stream();
            case Step::kCommand:
                return command();
            case Step::kClose:
                vyxc_close_conn(conn_);
                g_heard.closed = conn_;
                conn_ = -1;
                return {};
            case Step::kRelease:
                release_kit();
                return {};
        }
        return {};
    }

    // Started, with the modules and callbacks, and knowing the cloud's directory.
    Outcome init_kit() {
        int ec = vyxc_init_sdk(work_path_.c_str(), 0, "e2e", 1, "");
        if (ec != 0) return Outcome::error(ec, "vyxc_init_sdk");
        started_ = true;
        vyxc_enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
        vyxc_register_callbacks(on_connect);
        vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
        if ((ec = vyxc_stream_init_module(on_stream_event, on_frame)) != 0)
            return Outcome::error(ec, "vyxc_stream_init_module");
        if ((ec = vyxc_cmd_init_module(on_command)) != 0) return Outcome::error(ec, "vyxc_cmd_init_module");
        if (!until([] { return vyxc_get_region_name() != nullptr; })) return {0, false, "the directory"};
        return {};
    }

    void release_kit() {
        vyxc_stream_release_module();
        vyxc_cmd_release_module();
        vyxc_release_sdk();
        started_ = false;
    }

    // Logged in to the camera by its id. No direct path is looked for: the camera would tell of each of
    // its steps, and those lines are this process's memory too.
    Outcome connect() {
        const int conn = vyxc_connect_by_quelbrix(kCameraEid, kUser, kPassword, 0, VYXC_CONNECT_NO_NAT);
        if (conn < 0) return Outcome::error(conn, "vyxc_connect_by_quelbrix");
        conn_ = conn;
        if (!until([] { return g_heard.connect_ec != Heard::kNone; })) return {0, false, "the connect event"};
        return Outcome::error(g_heard.connect_ec, "the connect event");
    }

    // Live video flows, then stops when asked to.
    Outcome stream() {
        Outcome outcome = open_stream();
        if (stream_ <= 0) return outcome;
        vyxc_stream_close(conn_, stream_);
        stream_ = -1;
        // A stream that did not start, or stopped, or whose connection ended, has nothing more to tell.
        if (outcome.ec != 0) return outcome;
        // A close promises the stop event, unless the connection ends first: then its disconnection is
        // the stream's end.
        if (!until([] { return g_heard.stopped || g_heard.lost_ec != Heard::kNone; }))
            return {0, false, "the stop event"};
        if (!g_heard.stopped) return Outcome::error(g_heard.lost_ec, "the disconnection");
        return outcome;
    }

    Outcome open_stream() {
        g_heard.start_ec = Heard::kNone;
        g_heard.stopped = false;
        g_heard.frames = 0;
        const int stream = vyxc_stream_open(conn_, 1, 1, 0, 0);
        if (stream <= 0) return Outcome::error(stream, "vyxc_stream_open");
        stream_ = stream;
        const auto ended = [] {
            const int start_ec = g_heard.start_ec;
            return g_heard.stopped || g_heard.lost_ec != Heard::kNone ||
                   (start_ec != Heard::kNone && start_ec != 0);
        };
        if (!until([&] { return g_heard.frames >= kFrames || ended(); })) return {0, false, "the video"};
        if (g_heard.lost_ec != Heard::kNone) return Outcome::error(g_heard.lost_ec, "the disconnection");
        if (g_heard.start_ec != 0) return Outcome::error(g_heard.start_ec, "the start event");
        // A stream that stopped without an error before its frames came has failed too.
        return g_heard.frames >= kFrames ? Outcome{} : Outcome::error(VYXC_ERR_FAILED, "an early stop");
    }

    Outcome command() {
        vyxc_dev_info_t info{};
        const int ec = vyxc_cmd_get_dev_info(conn_, &info);
        vyxc_cmd_free_dev_info(&info);
        return Outcome::error(ec, "vyxc_cmd_get_dev_info");
    }

    // Whether the condition came true in time: before the watchdog's limit, which a call may have used.
    template <class Condition>
    static bool until(Condition condition) {
        const auto deadline = steady_clock::now() + kHangAfter - milliseconds(5000);
        while (!condition()) {
            if (steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return true;
    }

    std::optional<Program> camera_;
    std::vector<std::string> hosts_;
    TempDir work_dir_;
    const std::string work_path_ = work_dir_.path();
    Watchdog watchdog_;
    MemoryUsage level_;
    bool started_ = false;
    int conn_ = -1;
    int stream_ = -1;
};

// The n that once showed a fault, for each step; each runs in every run.
struct Found {
    Step step;
    uint64_t n;
};
constexpr Found kFound[] = {
    {Step::kInit, 13},   // the network layer's start, whose reference a failed core start kept
    {Step::kInit, 20},   // a thread's body, whose copy threw out of the core's start, which left it half made
    {Step::kInit, 26},   // the log service's socket, whose share threw out of the init past its undoing
    {Step::kInit, 114},  // the directory's first question, after which the kit went by an old cache
    // Which allocation an n reaches varies from run to run: the worker's, receiving video, counts too.
    {Step::kStream, 8},    // the close request's encryption: the connection ends, and no stop comes
    {Step::kStream, 19},   // an earlier run's, with the same end
    {Step::kStream, 20},   // the start answer's reading: the start fails, and no stop comes
    {Step::kStream, 117},  // the close request, which could not be queued: the stream stayed open
    {Step::kRelease, 1},   // a reliable-UDP close, or its collector's pass, out of memory: the socket stayed
};

TEST_P(FailingMemory, EveryAllocationOfTheStepMayFail) {
    const Step step = GetParam();
    ASSERT_NO_FATAL_FAILURE(warm_up());
    const uint64_t taken = allocations_of(step);
    ASSERT_FALSE(HasFailure());
    const char* full = std::getenv("VYX_FAILING_MEMORY_FULL");
    const uint64_t stride =
        full && *full == '1' ? 1 : std::max<uint64_t>(1, (taken + kSampledPerStep - 1) / kSampledPerStep);
    for (const Found& found : kFound) {
        if (found.step == step) try_failing(step, found.n);
    }
    // Well past what the step takes, a failure that still comes is not the step's.
    const uint64_t most = taken * 4 + 1000;
    uint64_t n = 1;
    while (!HasFailure() && try_failing(step, n)) {
        n += stride;
        ASSERT_LE(n, most) << "the step does not end";
    }
    std::printf("%s: %llu allocations, every %llu failed, up to %llu\n", kStepNames[int(step)],
                static_cast<unsigned long long>(taken), static_cast<unsigned long long>(stride),
                static_cast<unsigned long long>(n));
    // And with nothing failed, the kit starts and connects again.
    prepare(Step::kClose);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingMemory,
                         testing::Values(Step::kInit, Step::kConnect, Step::kStream, Step::kCommand,
                                         Step::kClose, Step::kRelease),
                         [](const testing::TestParamInfo<Step>& step) {
                             return kStepNames[int(step.param)];
                         });

}  // namespace
}  // namespace vyx::test
