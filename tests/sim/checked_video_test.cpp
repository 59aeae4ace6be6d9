// The benchmark's checked frames: whatever is damaged on the way is found, and the camera sends them in
// order, each as the profile says.
#include "sim/checked_video.h"

#include "sim/camera.h"
#include "sim/messages.h"
#include "vyxtp/session/harness.h"
#include "wire/pack.h"

namespace vyx::sim {
namespace {

TEST(CheckedVideo, ReadsBackWhatWasWrittenAndNothingDamaged) {
    const struct {
        const char* damage;
        size_t size;
        ptrdiff_t flip;  // the byte flipped, from the end when negative; 0: none
        int cut;         // bytes cut off the end, or added when negative
        bool read;
    } cases[] = {
        {"none", kCheckedKeyBytes, 0, 0, true},
        {"none, a size that is not whole words", 24 + 8 * 3 + 5, 0, 0, true},
        {"the magic", kCheckedDeltaBytes, 1, 0, false},
        {"the length", kCheckedDeltaBytes, 5, 0, false},
        {"the index", kCheckedDeltaBytes, 9, 0, false},
        {"the first word", kCheckedDeltaBytes, 24, 0, false},
        {"the middle", kCheckedBulkBytes, kCheckedBulkBytes / 2 + 3, 0, false},
        {"the last byte", kCheckedBulkBytes, -1, 0, false},
        {"the last byte of a part word", 24 + 8 * 3 + 5, -1, 0, false},
        {"cut short", kCheckedDeltaBytes, 0, 1, false},
        {"a byte too many", kCheckedDeltaBytes, 0, -1, false},
        {"the header alone", kCheckedHeaderBytes - 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        std::vector<uint8_t> frame(c.size);
        checked_fill(frame, 77, 123'456'789);
        if (c.flip > 0) frame[static_cast<size_t>(c.flip)] ^= 0x10;
        if (c.flip < 0) frame[frame.size() - static_cast<size_t>(-c.flip)] ^= 0x01;
        if (c.cut > 0) frame.erase(frame.end() - c.cut, frame.end());
        if (c.cut < 0) frame.push_back(0);
        const auto read = checked_read(frame);
        ASSERT_EQ(read.has_value(), c.read);
        if (read) {
            EXPECT_EQ(std::pair(read->index, read->sent_ns), std::pair(uint64_t{77}, uint64_t{123'456'789}));
        }
    }
    // Another frame's bytes, with the right length, are not this frame's.
    std::vector<uint8_t> one(kCheckedDeltaBytes), other(kCheckedDeltaBytes);
    checked_fill(one, 1, 0);
    checked_fill(other, 2, 0);
    std::copy(other.begin() + 24, other.end(), one.begin() + 24);
    EXPECT_FALSE(checked_read(one));
}

struct Viewer {
    explicit Viewer(const Camera& camera) {
        socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
        EXPECT_EQ(vyx_socket_connect(socket.get(), camera.address()), 0);
        client.create(socket.get(), test::Endpoint::config(kEncryptNone));
        EXPECT_EQ(vyx_vyxtp_send_set_max_trunk_size(client.ctx()), 0);
        EXPECT_EQ(vyx_vyxtp_connect(client.ctx(), kDefaultUser, kDefaultPassword, 5), 0);
    }

    [[nodiscard]] bool run_until(const std::function<bool()>& condition) {
        return test::eventually([&] {
            if (result == 0) result = client.pass();
            return condition();
        });
    }

    vyx_socket_ptr socket;
    test::Endpoint client;
    int result = 0;
};

TEST(CheckedVideo, TheCameraSendsEachProfileInOrder) {
    const struct {
        CheckedProfile profile;
        size_t frames;
    } cases[] = {{CheckedProfile::kVideo, kCheckedKeyInterval + 2}, {CheckedProfile::kBulk, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile == CheckedProfile::kVideo ? "video" : "bulk");
        Camera camera{{.paced = false, .checked = c.profile}};
        Viewer viewer(camera);
        ASSERT_TRUE(viewer.run_until(
            [&] { return vyx_vyxtp_state(viewer.client.ctx()) == SessionState::kConnected; }));
        vyx_vyxtp_open_stream(viewer.client.ctx(), kServiceLive, test::hex("0801 1001"));
        // The metadata frame first, then the checked frames.
        ASSERT_TRUE(viewer.run_until([&] { return viewer.client.messages.size() > c.frames; }));
        for (size_t i = 0; i < c.frames; ++i) {
            SCOPED_TRACE(i);
            // [BE32 length][VyxVyxtpStreamFrame][payload]
            ByteReader in(viewer.client.messages[i + 1]);
            const auto encoded = in.length_prefixed();
            ASSERT_TRUE(encoded);
            const auto header = unpack<VyxVyxtpStreamFrame>(*encoded);
            ASSERT_TRUE(header && header->video);
            EXPECT_EQ(header->video->type, checked_is_key(c.profile, i) ? kKeyFrame : kDeltaFrame);
            const ByteView payload = in.rest();
            EXPECT_EQ(payload.size(), checked_frame_size(c.profile, i));
            const auto read = checked_read(payload);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->index, i);
        }
    }
}

}  // namespace
}  // namespace vyx::sim
