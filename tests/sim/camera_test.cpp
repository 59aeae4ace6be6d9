// The camera against a bare session of the library's connecting side, driven by the test.
#include "sim/camera.h"

#include <algorithm>

#include "net/resolver.h"
#include "sim/clip.h"
#include "sim/messages.h"
#include "support/udt_collected.h"
#include "vyxtp/session/harness.h"

namespace vyx::sim {
namespace {

using test::Bytes;
using test::Endpoint;
using test::hex;
using test::to_hex;

Bytes bytes_of(const Buffer& buffer) {
    return {buffer.begin(), buffer.end()};
}

struct Viewer {
    Viewer(const Camera& camera, int encrypt_type, const char* password = kDefaultPassword) {
        socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
        EXPECT_EQ(vyx_socket_connect(socket.get(), camera.address()), 0);
        vyx_socket_set_nodelay(socket.get());
        client.create(socket.get(), Endpoint::config(encrypt_type));
        EXPECT_EQ(vyx_vyxtp_send_set_max_trunk_size(client.ctx()), 0);
        EXPECT_EQ(vyx_vyxtp_connect(client.ctx(), kDefaultUser, password, 5), 0);
    }

    [[nodiscard]] bool run_until(const std::function<bool()>& condition) {
        return test::eventually([&] {
            if (result == 0) result = client.pass();
            return condition();
        });
    }

    [[nodiscard]] bool has(std::string_view event) const {
        return std::ranges::count(client.events, event) > 0;
    }

    int open(uint32_t service, const char* request) {
        EXPECT_TRUE(run_until([&] { return vyx_vyxtp_state(client.ctx()) == SessionState::kConnected; }));
        const size_t before = client.events.size();
        const int stream = vyx_vyxtp_open_stream(client.ctx(), service, hex(request));
        // Messages may follow in the same pass, so the answer need not be the last event.
        EXPECT_TRUE(run_until([&] {
            return std::any_of(client.events.begin() + before, client.events.end(),
                               [](const std::string& event) { return event.starts_with("started"); });
        }));
        return stream;
    }

    vyx_socket_ptr socket;
    Endpoint client;
    int result = 0;
};

struct CameraTest : testing::TestWithParam<int> {
    std::string last_line() {
        const auto lines = camera.received();
        return lines.empty() ? "" : lines.back();
    }

    Camera camera{{.device = {.encrypt_type = GetParam()}, .paced = false}};
    Viewer viewer{camera, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, CameraTest, testing::Values(kEncryptNone, kEncryptRsaAes));

TEST_P(CameraTest, LogsInOnlyWithItsPasswordAndDescribesItself) {
    ASSERT_TRUE(viewer.run_until([&] { return viewer.client.events.size() == 2; }));
    EXPECT_EQ(viewer.client.events,
              (test::Events{"login 0 '' 0", "device 12134000001P porch 1 2 1 2 simulated"}));

    Viewer wrong(camera, GetParam(), "guess");
    ASSERT_TRUE(wrong.run_until([&] { return !wrong.client.events.empty(); }));
    EXPECT_EQ(wrong.client.events[0], "login -10 'user verify failed' 0");
}

TEST_P(CameraTest, LiveVideoIsTheClipLoopedBehindMetadata) {
    const std::vector<Frame> frames = split_frames(clip_bytes());
    const int stream = viewer.open(kServiceLive, "0801 1002 1800 2001");
    EXPECT_EQ(last_line(), "live start channel=1 sub_stream=2 only_key_frame=0 IE_enable=1");
    const size_t wanted = 1 + frames.size() + 2;
    ASSERT_TRUE(viewer.run_until([&] { return viewer.client.messages.size() >= wanted; }));

    Buffer expected;
    pack_metadata_frame(0, expected);
    EXPECT_EQ(to_hex(viewer.client.messages[0]), to_hex(expected));
    for (size_t i = 0; i + 1 < wanted; ++i) {
        const Frame& frame = frames[i % frames.size()];
        pack_video_frame(frame.key ? kKeyFrame : kDeltaFrame, i * 40, frame.data, expected);
        ASSERT_EQ(viewer.client.messages[i + 1], bytes_of(expected)) << "frame " << i;
    }

    // Key frames only, from the next one on.
    ASSERT_EQ(vyx_vyxtp_send_notify(viewer.client.ctx(), stream, kNotifySecond, hex("0801")), 0);
    ASSERT_TRUE(viewer.run_until([&] { return last_line() == "live mode only_key_frame=1"; }));
    const size_t switched = viewer.client.messages.size();
    ASSERT_TRUE(viewer.run_until([&] { return viewer.client.messages.size() >= switched + 3; }));
    for (size_t i = switched + 1; i < viewer.client.messages.size(); ++i) {
        const Bytes& message = viewer.client.messages[i];
        ASSERT_GE(message.size(), 8u);
        EXPECT_EQ(to_hex(ByteView(message).subspan(4, 4)).substr(4), "0801") << "message " << i;
    }

    ASSERT_EQ(vyx_vyxtp_close_stream(viewer.client.ctx(), stream), 0);
    EXPECT_TRUE(viewer.run_until([&] { return last_line() == "live stop"; }));
}

TEST_P(CameraTest, ARefusedStartAnswersWithTheCode) {
    camera.refuse_starts(VYXC_ERR_DEVICE_OFFLINE);
    viewer.open(kServiceVod2, "0801 1000");
    EXPECT_EQ(viewer.client.events.back(),
              "started 2 5 0 '" + std::string(as_text(hex("08E5FFFFFFFFFFFFFFFF01"))) + "'");
    camera.refuse_starts(0);
    viewer.open(kServiceVod, "0A08'/nowhere'");
    EXPECT_EQ(viewer.client.events.back(),
              "started 3 2 0 '" + std::string(as_text(hex("08DFFFFFFFFFFFFFFFFF01"))) + "'");
    EXPECT_EQ(camera.received(), (std::vector<std::string>{"vod2 start channel=1 start_pos=0",
                                                           "vod start path=/nowhere start_pos=(none)"}));
}

TEST_P(CameraTest, PlaybackSendsTheClipOnceAndThenCloses) {
    const int stream = viewer.open(kServiceVod, "0A10'/rec/1/clip.h264' 1000");
    ASSERT_TRUE(viewer.run_until([&] { return viewer.has("stop " + std::to_string(stream) + " 2"); }))
        << viewer.client.events.back() << " " << viewer.client.messages.size() << " " << viewer.result;
    EXPECT_EQ(viewer.client.messages.size(), 1 + split_frames(clip_bytes()).size());
    Buffer expected;
    pack_metadata_frame(kRecordingSeconds, expected);
    EXPECT_EQ(viewer.client.messages.front(), bytes_of(expected));
}

TEST_P(CameraTest, ADownloadSendsTheFileInAcknowledgedPackages) {
    constexpr size_t kStart = 100;
    Bytes file;
    viewer.client.hook = [&](int on) {
        if (!viewer.client.events.back().starts_with("message")) return;
        const auto package = split_frame<VyxVyxtpDownPackage>(viewer.client.messages.back());
        ASSERT_TRUE(package);
        EXPECT_EQ(package->header->send_pos, kStart + file.size());
        EXPECT_EQ(package->header->file_size, clip_bytes().size());
        file.insert(file.end(), package->payload.begin(), package->payload.end());
        const Bytes ack = {0x08, static_cast<uint8_t>(package->header->pkg_id)};
        // By the stream that the call is about: packages may come in the pass that brings the answer.
        EXPECT_EQ(vyx_vyxtp_send_notify(viewer.client.ctx(), on, kNotifyFirst, ack), 0);
    };
    const int stream = viewer.open(kServiceDown, "0A10'/rec/1/clip.h264' 1064");
    ASSERT_TRUE(viewer.run_until([&] { return viewer.has("stop " + std::to_string(stream) + " 3"); }));
    EXPECT_EQ(to_hex(file), to_hex(clip_bytes().subspan(kStart)));
    ASSERT_TRUE(viewer.run_until([&] { return last_line() == "down stop"; }));
    std::vector<std::string> expected = {"down start path=/rec/1/clip.h264 start_pos=100"};
    for (size_t i = 0; i < (file.size() + kPackageSize - 1) / kPackageSize; ++i) {
        expected.push_back("down ack pkg_id=" + std::to_string(i));
    }
    expected.push_back("down stop");
    EXPECT_EQ(camera.received(), expected);
}

TEST_P(CameraTest, TwoWayAudioSendsBackWhatItHears) {
    const int stream = viewer.open(kServiceChat, "0800");
    EXPECT_EQ(viewer.client.events.back(),
              "started 2 4 0 '" + std::string(as_text(hex("0800 1001 1801 20C03E 2810"))) + "'");
    const Bytes talk = hex("00000004 0803 1009 'hey'");
    ASSERT_EQ(vyx_vyxtp_send_msg(viewer.client.ctx(), {static_cast<uint16_t>(stream), kServiceChat, talk}),
              0);
    ASSERT_TRUE(viewer.run_until([&] { return !viewer.client.messages.empty(); }));
    EXPECT_EQ(viewer.client.messages[0], talk);
    EXPECT_EQ(camera.talk(), (std::vector<TalkFrame>{{9, {'h', 'e', 'y'}}}));
}

}  // namespace
}  // namespace vyx::sim
