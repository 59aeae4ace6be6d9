// What the camera sends, against bytes written out by hand.
#include "sim/messages.h"

#include "support/support.h"
#include "vyxtp/session/vyxtp.h"

namespace vyx::sim {
namespace {

using test::Bytes;
using test::hex;
using test::to_hex;

std::string packed(int length, const Buffer& out) {
    EXPECT_EQ(length, static_cast<int>(out.size()));
    return to_hex(out);
}

TEST(CameraMessages, MatchTheirLayout) {
    Buffer out;
    const struct {
        std::string actual;
        const char* expected;
    } cases[] = {
        // [BE32 L][VyxVyxtpStreamFrame {video {type, playload, timestamp}}][payload]
        {packed(pack_video_frame(kKeyFrame, 40, as_bytes("ab"), out), out),
         "00000008 1206 0801 1002 1828 'ab'"},
        // metadata {codec, 640, 360, 25 frames a second in 1/10000, duration 6}
        {packed(pack_metadata_frame(6, out), out), "00000010 0A0E 0801 108005 18E802 2090A10F 4806"},
        // [BE32 L][VyxVyxtpDownPackage {pkg_id, playload, file_size, send_pos}][payload]
        {packed(pack_down_package(2, 1000, 16, as_bytes("xyz"), out), out),
         "00000009 0802 1003 18E807 2010 'xyz'"},
        // [BE32 L][VyxVyxtpChatFrame {playload, timestamp}][audio]
        {packed(pack_chat_frame(7, as_bytes("hi"), out), out), "00000004 0802 1007 'hi'"},
        // {err_code}, present when 0, and a negative int32 as ten bytes
        {packed(pack_start_response(kServiceLive, 0, out), out), "0800"},
        {packed(pack_start_response(kServiceDown, VYXC_ERR_DEVICE_OFFLINE, out), out),
         "08E5FFFFFFFFFFFFFFFF01"},
        // {err_code, codec, channels, 8000 Hz, 16 bits}
        {packed(pack_start_response(kServiceChat, 0, out), out), "0800 1001 1801 20C03E 2810"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, to_hex(hex(c.expected)));
    EXPECT_EQ(pack_start_response(kServiceCmd, 0, out), -1);
    EXPECT_TRUE(out.empty());
}

// The request's data as it came, and the response built from it.
std::string remote_config_answer(const char* request_hex, Buffer& out) {
    const Bytes request = hex(request_hex);
    const auto decoded = unpack<VyxVyxtpAppCmdRemoteConfigRequest>(request);
    EXPECT_TRUE(decoded) << request_hex;
    return decoded ? packed(pack_remote_config_response(*decoded, out), out) : "";
}

TEST(CameraMessages, CommandAnswersMatchTheirLayout) {
    Buffer out;
    const DeviceInfo device{.eid = "E1",
                            .name = "cam",
                            .dev_type = 1,
                            .dev_sub_type = 2,
                            .channel_num = 3,
                            .sub_stream_num = 4,
                            .property = "p"};
    const struct {
        std::string actual;
        const char* expected;
    } cases[] = {
        // {dev_info {name, dev_type, dev_sub_type, channel_num, sub_stream_num, props, uoid_eid}}
        {packed(pack_dev_info_response(device, out), out),
         "0A14 0A03'cam' 1001 1802 2003 2804 3201'p' 3A02'E1'"},
        // {file_list [{name, path, 1000 bytes, from 1700000000, 6 s, type 1}]}
        {packed(pack_rec_file_list_response(1000, out), out),
         "0A2A 0A09'clip.h264' 1210'/rec/1/clip.h264' 18E807 2080E2CFAA06 2806 3001"},
        // {file_date_list [{2023, 11, 14}]}
        {packed(pack_rec_file_date_list_response(out), out), "0A07 08E70F 100B 180E"},
        // {data} as the request had it: bytes, present and empty, or none at all
        {remote_config_answer("0807 1203'abc'", out), "0A03'abc'"},
        {remote_config_answer("0807 1200", out), "0A00"},
        {remote_config_answer("0807", out), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, to_hex(hex(c.expected)));
}

TEST(CameraMessages, SplitAFrameOnlyWhenItsPayloadIsThere) {
    const struct {
        const char* bytes;
        const char* payload;  // null: no frame
    } cases[] = {
        {"00000004 0802 1007 'hi'", "'hi'"},
        {"00000004 0802 1007 'hi!'", "'hi'"},  // what follows is not the frame's
        {"00000004 0803 1007 'hi'", nullptr},  // cut short
        {"00000002 1007 'hi'", nullptr},       // no playload
        {"00000005 0802 1007", nullptr},       // a header longer than the message
        {"000000", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes message = hex(c.bytes);
        const auto frame = split_frame<VyxVyxtpChatFrame>(message);
        ASSERT_EQ(frame.has_value(), c.payload != nullptr);
        if (frame) {
            EXPECT_EQ(to_hex(frame->payload), to_hex(hex(c.payload)));
        }
    }
}

}  // namespace
}  // namespace vyx::sim
