// The kit through its header alone, against a camera in a process of its own (vyxsim, with its cloud): a
// connection by id through a UDP relay leaves the relay for a direct path while live video flows, or
// stays on the relay when the camera offers nothing that can be reached. The camera runs apart because a
// process has one traversal connector, and the two ends of a path must punch in different roles.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "e2e/app.h"
#include "sim/program.h"
#include "support/support.h"

namespace vyx::test {
namespace {

using sim::Program;
using Lines = std::vector<std::string>;
using std::chrono::steady_clock;

constexpr const char* kCameraEid = "1212100000WB";

class DirectPath : public App {
protected:
    // The camera, with these arguments besides those that have it meet the kit at a UDP relay alone.
    void start(const Lines& camera_arguments) {
        Lines arguments = {
            "--port",     "0",   "--cloud",  "--eid",     kCameraEid,
            "--protocol", "udp", "--no-lan", "--encrypt", encrypt_type() == kEncryptRsaAes ? "on" : "off"};
        arguments.insert(arguments.end(), camera_arguments.begin(), camera_arguments.end());
        camera_.emplace(arguments);
        const auto kvr = camera_->line("cloud kvr ");
        ASSERT_TRUE(kvr) << testing::PrintToString(camera_->lines());
        // "cloud kvr HOST,HOST port PORT eid ID"
        std::istringstream words(*kvr);
        std::string skip, hosts, port;
        words >> skip >> skip >> hosts >> skip >> port;
        const std::string first = hosts.substr(0, hosts.find(','));
        const char* texts[] = {first.c_str()};
        const vyxc_kvr_info_t kvr_info = {texts, 1, static_cast<uint32_t>(std::stoul(port))};
        ASSERT_EQ(vyxc_set_client_kvr(&kvr_info, VYXC_TRANS_UDP), 0);
        init();
        ASSERT_TRUE(eventually([] { return vyxc_get_region_name() != nullptr; }));
        log_.emplace();
        watch_through_the_relay();
    }

    void TearDown() override {
        log_.reset();
        App::TearDown();
        camera_.reset();
    }

    // Once the connection has moved: the video, which began on the relay while the first attempt waited
    // its 2 s, comes on whole on the new path, the application was told once, and the camera tells of
    // the same move.
    void expect_a_move() {
        ASSERT_TRUE(camera_->line("direct path: session 1 asked, traversal "))
            << testing::PrintToString(camera_->lines());
        ASSERT_TRUE(wait_for("conn 4 0"));
        // The first attempt comes 2 s after the login, and nothing is moved before it.
        EXPECT_GE(steady_clock::now() - login_.load(), std::chrono::milliseconds(1900));
        EXPECT_TRUE(camera_->line("direct path: session 1 moved from the relay to 127.0.0.1:"))
            << testing::PrintToString(camera_->lines());
        expect_the_rest(1, 0);
        // The new path's socket took the kit's buffer sizes before it was put onto the punched port.
        EXPECT_FALSE(log_->contains("buf size failed")) << log_->text();
    }

    // The rest of the video and a command's answer on the path that the connection now takes, after
    // `moves` moves.
    void expect_the_rest(int moves, int ctype) {
        expect_the_clip_until(heard().video[kServiceLive].size() + kMoreFrames);
        vyxc_dev_info_t info{};
        ASSERT_EQ(vyxc_cmd_get_dev_info(conn_, &info), 0);
        EXPECT_STREQ(info.eid, kCameraEid);
        vyxc_cmd_free_dev_info(&info);

        const Lines events = heard().events;
        EXPECT_EQ(std::ranges::count(events, "conn 4 0"), moves);
        EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.starts_with("conn 3"); }),
                  0);
        EXPECT_EQ(heard().ctype, ctype);
        vyxc_close_conn(conn_);
    }

    std::optional<Program> camera_;
    std::optional<LogCapture> log_;

private:
    // Logged in through the relay, with live video flowing.
    void watch_through_the_relay() {
        on_callback([this](const char* service, int, int) {
            if (std::string_view(service) != "conn") return;
            const Heard now = heard();
            if (now.events.back() == "conn 1 0") login_ = steady_clock::now();
        });
        conn_ = vyxc_connect_by_quelbrix(kCameraEid, sim::kDefaultUser, sim::kDefaultPassword, 0, 0);
        ASSERT_GE(conn_, 0);
        ASSERT_TRUE(wait_for("conn 1 0"));
        EXPECT_EQ(heard().ctype, VYXC_CTYPE_RELAYED);
        live_ = vyxc_stream_open(conn_, 1, 1, 0, 0);
        ASSERT_GT(live_, 0);
        ASSERT_TRUE(wait_for("live start 0 ''"));
    }

    // Until `count` frames have come, then the video compared with what the camera sent.
    void expect_the_clip_until(size_t count) {
        ASSERT_TRUE(wait_until([&](const Heard& now) { return now.video[kServiceLive].size() >= count; }));
        vyxc_stream_close(conn_, live_);
        ASSERT_TRUE(wait_for("live stop"));
        const std::vector<Video> video = heard().video[kServiceLive];
        EXPECT_EQ(video, clip_video(video.size()));
    }

    // About two seconds of the camera's video.
    static constexpr size_t kMoreFrames = 50;

    int conn_ = -1;
    int live_ = -1;
    std::atomic<steady_clock::time_point> login_{};
};

INSTANTIATE_TEST_SUITE_P(UdpRelay, DirectPath,
                         testing::Values(Setup{kEncryptNone, VYXC_PROTO_UDT, Route::kUdpRelay},
                                         Setup{kEncryptRsaAes, VYXC_PROTO_UDT, Route::kUdpRelay}),
                         setup_name);

TEST_P(DirectPath, LeavesTheRelayForAPathPunchedFromBothEnds) {
    start({});
    expect_a_move();
    EXPECT_TRUE(camera_->said("direct path: session 1 asked, traversal ")->find(" punched towards ") !=
                std::string::npos);
}

TEST_P(DirectPath, LeavesTheRelayForAPortThatTheCamerasGatewayMaps) {
    // The camera's own port, as a gateway would map it: the kit finds it by a connect test, which the
    // camera answers for its own id, and nothing is punched.
    start({"--mapped", "127.0.0.1:0"});
    expect_a_move();
    EXPECT_TRUE(camera_->said("direct path: session 1 asked, traversal ")->find(" by connect test to ") !=
                std::string::npos);
}

TEST_P(DirectPath, StaysOnTheRelayWhenTheCameraOffersNothingReachable) {
    // Port 9 of the loopback host, where nobody answers. With a mapped port to try first, the camera
    // does not punch; the kit's connect test goes unanswered until its time is up.
    start({"--no-own-offer", "--offer", "127.0.0.1:9", "--mapped", "127.0.0.1:9"});
    ASSERT_TRUE(camera_->line("direct path: session 1 asked, traversal "))
        << testing::PrintToString(camera_->lines());
    ASSERT_TRUE(eventually([&] { return log_->contains("net traversal failed"); }));
    EXPECT_TRUE(log_->contains(", ec=-13")) << log_->text();
    expect_the_rest(0, VYXC_CTYPE_RELAYED);
    EXPECT_FALSE(camera_->said("direct path: session 1 moved"));
}

}  // namespace
}  // namespace vyx::test
