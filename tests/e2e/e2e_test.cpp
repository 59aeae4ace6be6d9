// The kit through its header alone, against the simulated camera, plain and encrypted, over TCP and
// over reliable UDP.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "e2e/app.h"
#include "sim/clip.h"
#include "udt/api.h"

namespace vyx::test {
namespace {

using sim::kRecordingPath;
using Lines = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, App,
                         testing::Values(Setup{kEncryptNone, VYXC_PROTO_TCP},
                                         Setup{kEncryptRsaAes, VYXC_PROTO_TCP},
                                         Setup{kEncryptNone, VYXC_PROTO_UDT},
                                         Setup{kEncryptRsaAes, VYXC_PROTO_UDT}),
                         setup_name);

std::vector<Video> first(std::vector<Video> video, size_t count) {
    video.resize(std::min(video.size(), count));
    return video;
}

// A download's acknowledgements are counted apart; and the camera ends the download itself, so whether
// it also hears of the stream's stop depends on which side's close arrives first.
Lines without_acks(Lines lines) {
    std::erase_if(
        lines, [](const std::string& line) { return line.starts_with("down ack") || line == "down stop"; });
    return lines;
}

constexpr vyx_date_time_t kRecordingStart = {2023, 11, 14, 22, 13, 20, 0};

TEST_P(App, EveryServiceDeliversItsBytesIntact) {
    init();
    const int conn = log_in(camera);
    EXPECT_EQ(heard().device, "12134000001P/porch/1/2/1/2/simulated");
    const size_t clip_frames = sim::split_frames(sim::clip_bytes()).size();

    // Live: the clip, looped, behind metadata.
    const int live = vyxc_stream_open(conn, 1, 1, 0, 0);
    ASSERT_GT(live, 0);
    ASSERT_TRUE(
        wait_until([&](const Heard& now) { return now.video[kServiceLive].size() >= clip_frames + 2; }));
    vyxc_stream_close(conn, live);
    ASSERT_TRUE(wait_for("live stop"));
    EXPECT_EQ(first(heard().video[kServiceLive], clip_frames + 2), clip_video(clip_frames + 2));

    // Playback by file and by time: the clip once, and then the camera ends the stream.
    ASSERT_GT(vyxc_vod_open(conn, kRecordingPath, 0), 0);
    ASSERT_TRUE(wait_for("vod stop"));
    EXPECT_EQ(heard().video[kServiceVod], clip_video(clip_frames));
    ASSERT_GT(vyxc_vod2_open(conn, 1, &kRecordingStart), 0);
    ASSERT_TRUE(wait_for("vod2 stop"));
    EXPECT_EQ(heard().video[kServiceVod2], clip_video(clip_frames));

    // A download: the recording's bytes from the asked offset, and then the camera ends the stream.
    ASSERT_GT(vyxc_down_open(conn, kRecordingPath, kDownloadStart), 0);
    ASSERT_TRUE(wait_for("down stop"));
    EXPECT_EQ(to_hex(heard().download), to_hex(sim::clip_bytes().subspan(kDownloadStart)));

    // Two-way audio: the camera sends back what it hears.
    const int chat = vyxc_chat_open(conn);
    ASSERT_GT(chat, 0);
    ASSERT_TRUE(wait_for("chat start 0 1/1/8000/16"));
    const Bytes talk = pattern(320);
    ASSERT_EQ(vyxc_chat_write(conn, chat, talk.data(), static_cast<uint32_t>(talk.size()), 9), 0);
    ASSERT_TRUE(wait_until([](const Heard& now) { return !now.audio.empty(); }));
    EXPECT_EQ(heard().audio, (std::vector<sim::TalkFrame>{{9, talk}}));
    EXPECT_EQ(camera.talk(), (std::vector<sim::TalkFrame>{{9, talk}}));

    const Lines events = heard().events;
    for (const char* line : {"live metadata 1 640x360 250000 0", "vod metadata 1 640x360 250000 6",
                             "vod2 metadata 1 640x360 250000 6", "live start 0 ''", "vod start 0 ''",
                             "vod2 start 0 ''", "down start 0 ''"}) {
        EXPECT_EQ(std::ranges::count(events, line), 1) << line;
    }
    EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) { return e.ends_with("out of place"); }), 0);

    // Commands.
    vyxc_dev_info_t info{};
    ASSERT_EQ(vyxc_cmd_get_dev_info(conn, &info), 0);
    EXPECT_EQ(std::string(info.eid) + "/" + info.name + "/" + info.property, "12134000001P/porch/simulated");
    EXPECT_EQ(
        std::vector<uint32_t>({info.dev_type, info.dev_sub_type, info.channel_num, info.sub_stream_num}),
        std::vector<uint32_t>({1, 2, 1, 2}));
    vyxc_cmd_free_dev_info(&info);

    const vyxc_rec_file_query_t query = {1, {2023, 11, 14, 0, 0, 0, 0}, {2023, 11, 15, 0, 0, 0, 0}};
    vyxc_rec_file_list_t files{};
    ASSERT_EQ(vyxc_cmd_get_rec_file_list(conn, &query, &files), 0);
    ASSERT_EQ(files.count, 1);
    const vyxc_rec_file_info_t& file = files.list[0];
    EXPECT_EQ(std::string(file.name) + " " + file.path, std::string("clip.h264 ") + kRecordingPath);
    EXPECT_EQ(file.file_size, sim::clip_bytes().size());
    EXPECT_EQ(std::vector<int>({file.start_time.year, file.start_time.month, file.start_time.day,
                                file.start_time.hour, file.start_time.minute, file.start_time.second}),
              std::vector<int>({2023, 11, 14, 22, 13, 20}));
    EXPECT_EQ(file.duration, 6u);
    EXPECT_EQ(file.rec_type, 1u);
    vyxc_cmd_free_rec_file_list_result(&files);

    vyxc_rec_file_date_list_t dates{};
    ASSERT_EQ(vyxc_cmd_get_rec_file_date_list(conn, &query, &dates), 0);
    ASSERT_EQ(dates.count, 1);
    EXPECT_EQ(std::vector<int>({dates.list[0].year, dates.list[0].month, dates.list[0].day}),
              std::vector<int>({2023, 11, 14}));
    vyxc_cmd_free_rec_file_date_list_result(&dates);

    const Bytes config = pattern(1000);
    const vyxc_remote_config_data_t in = {config.data(), static_cast<uint32_t>(config.size())};
    vyxc_remote_config_data_t out{};
    ASSERT_EQ(vyxc_cmd_remote_config(conn, 7, 1, &in, &out), 0);
    const auto* answer = static_cast<const uint8_t*>(out.data);
    EXPECT_EQ(to_hex(ByteView(answer, out.len)), to_hex(config));
    vyxc_cmd_free_remote_config_result(&out);

    camera.send_command_notify(1025, as_bytes("ping"));
    EXPECT_TRUE(wait_for("cmd 1025 'ping'"));
    EXPECT_EQ(camera.received().back(), "cmd remote_config command=7 data=" + to_hex(config));
    vyxc_close_conn(conn);
}

TEST_P(App, EachControlReachesTheDevice) {
    // Playback that stays open, so that its controls still find it.
    const sim::Camera steady(
        {.device = {.encrypt_type = encrypt_type()}, .paced = false, .playback_ends = false});
    init();
    const int conn = log_in(steady);

    const int live = vyxc_stream_open(conn, 1, 2, 1, 1);
    ASSERT_TRUE(wait_for("live start 0 ''"));
    EXPECT_EQ(vyxc_stream_insert_keyframe(conn, live), 0);
    EXPECT_EQ(vyxc_stream_set_mode(conn, live, 0), 0);

    const int vod = vyxc_vod_open(conn, kRecordingPath, 5);
    ASSERT_TRUE(wait_for("vod start 0 ''"));
    EXPECT_EQ(vyxc_vod_set_speed(conn, vod, 2), 0);
    EXPECT_EQ(vyxc_vod_skip_to(conn, vod, 3), 0);

    const int vod2 = vyxc_vod2_open(conn, 1, &kRecordingStart);
    ASSERT_TRUE(wait_for("vod2 start 0 ''"));
    EXPECT_EQ(vyxc_vod2_set_speed(conn, vod2, -2), 0);
    const vyx_date_time_t later = {2023, 11, 14, 22, 13, 21, 0};
    EXPECT_EQ(vyxc_vod2_skip_to(conn, vod2, &later), 0);

    EXPECT_EQ(vyxc_cmd_send_notify(conn, 1025, "hello", 5), 0);
    EXPECT_EQ(vyxc_cmd_send_notify2(conn, 2048, "x", 1, 1), 0);

    // Every package of a download is acknowledged.
    ASSERT_GT(vyxc_down_open(conn, kRecordingPath, kDownloadStart), 0);
    ASSERT_TRUE(wait_for("down stop"));
    const size_t packages =
        (sim::clip_bytes().size() - kDownloadStart + sim::kPackageSize - 1) / sim::kPackageSize;
    Lines acks;
    for (size_t i = 0; i < packages; ++i) acks.push_back("down ack pkg_id=" + std::to_string(i));
    Lines lines = steady.received();
    std::erase_if(lines, [](const std::string& line) { return !line.starts_with("down ack"); });
    EXPECT_EQ(lines, acks);

    const Lines expected = {
        "live start channel=1 sub_stream=2 only_key_frame=1 IE_enable=1",
        "live keyframe",
        "live mode only_key_frame=0",
        "vod start path=/rec/1/clip.h264 start_pos=5",
        "vod speed=2",
        "vod skip_to=3",
        "vod2 start channel=1 start_pos=1700000000",
        "vod2 speed=-2",
        "vod2 skip_to=1700000001",
        "cmd notify 1025 'hello'",
        "cmd notify 2048 'x'",
        "down start path=/rec/1/clip.h264 start_pos=100",
    };
    EXPECT_TRUE(eventually([&] { return without_acks(steady.received()) == expected; }))
        << testing::PrintToString(without_acks(steady.received()));
    vyxc_close_conn(conn);
}

TEST_P(App, AWrongPasswordGivesEvent1WithMinus10) {
    init();
    const int conn = connect(camera, "guess");
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(wait_for("conn 1 -10"));
    vyxc_close_conn(conn);
    EXPECT_EQ(heard().events, Lines{"conn 1 -10"});
}

TEST_P(App, ARefusedStartGivesTheDevicesCode) {
    init();
    const int conn = log_in(camera);
    camera.refuse_starts(VYXC_ERR_DEVICE_OFFLINE);
    EXPECT_GT(vyxc_stream_open(conn, 1, 1, 0, 0), 0);
    EXPECT_GT(vyxc_vod_open(conn, kRecordingPath, 0), 0);
    EXPECT_GT(vyxc_vod2_open(conn, 1, &kRecordingStart), 0);
    EXPECT_GT(vyxc_down_open(conn, kRecordingPath, 0), 0);
    EXPECT_GT(vyxc_chat_open(conn), 0);
    for (const char* event : {"live start -27 'device not online'", "vod start -27 'device not online'",
                              "vod2 start -27 'device not online'", "down start -27 'device not online'",
                              "chat start -27 0/0/0/0"}) {
        EXPECT_TRUE(wait_for(event)) << event;
    }
    EXPECT_TRUE(heard().video[kServiceLive].empty());
    vyxc_close_conn(conn);
}

TEST_P(App, AStreamOrAConnectionClosesFromItsOwnCallback) {
    init();
    // A live stream closed from its first frame.
    std::atomic<bool> closed = false;
    on_callback([&](const char* service, int conn, int stream) {
        if (std::string_view(service) == "live" && stream > 0 && !closed.exchange(true))
            vyxc_stream_close(conn, stream);
    });
    const int conn = log_in(camera);
    ASSERT_GT(vyxc_stream_open(conn, 1, 1, 0, 0), 0);
    ASSERT_TRUE(wait_for("live stop"));
    EXPECT_TRUE(eventually([&] { return camera.received().back() == "live stop"; }));
    vyxc_close_conn(conn);
    ASSERT_TRUE(eventually([&] { return camera.sessions() == 0; }));

    // A connection closed from its connect event, and another from a frame of its stream.
    on_callback([&](const char* service, int id, int stream) {
        if (std::string_view(service) == "conn" || (std::string_view(service) == "live" && stream > 0)) {
            vyxc_close_conn(id);
        }
    });
    EXPECT_GE(connect(camera, sim::kDefaultPassword), 0);
    ASSERT_TRUE(eventually([&] { return camera.sessions() == 0 && heard().events.back() == "conn 1 0"; }));
    on_callback([&](const char* service, int id, int stream) {
        if (std::string_view(service) == "live" && stream > 0) vyxc_close_conn(id);
    });
    const int streaming = log_in(camera);
    ASSERT_GT(vyxc_stream_open(streaming, 1, 1, 0, 0), 0);
    EXPECT_TRUE(eventually([&] { return camera.sessions() == 0; }));
    vyxc_close_conn(streaming);
}

TEST_P(App, InitUseAndReleaseRepeatWithoutALeak) {
    const auto cycle = [&](const sim::Camera& target) {
        init();
        const int conn = log_in(target);
        const int live = vyxc_stream_open(conn, 1, 1, 0, 0);
        ASSERT_TRUE(wait_until([](const Heard& now) { return now.video[kServiceLive].size() >= 3; }));
        vyxc_stream_close(conn, live);
        ASSERT_TRUE(wait_for("live stop"));
        vyxc_close_conn(conn);
        ASSERT_TRUE(eventually([&] { return target.sessions() == 0; }));
        release();
        forget();
    };
    // What the first start of the kit sets up once for the process is not a leak; the sockets of its
    // cycle are, until the reliable-UDP library's collector has destroyed them.
    const size_t sockets = UDT::socketCount();
    cycle(camera);
    ASSERT_TRUE(eventually([&] { return UDT::socketCount() == sockets; }));
    const LeakCheck leaks;
    const sim::Camera target({.device = {.encrypt_type = encrypt_type()}, .paced = false});
    for (int i = 0; i < 3; ++i) cycle(target);
}

}  // namespace
}  // namespace vyx::test

namespace vyx::test {
namespace {

struct LanFinds {
    std::mutex lock;
    std::vector<std::pair<std::string, uint32_t>> devices;  // address and port
    std::atomic<bool> over = false;
};
LanFinds g_lan;

void VYXC_CALL on_lan_search(int event, const vyxc_search_dev_info_t* dev) {
    if (event == VYXC_SEARCH_EVENT_END) {
        g_lan.over = true;
        return;
    }
    const std::lock_guard lock(g_lan.lock);
    g_lan.devices.emplace_back(dev->ip, dev->trans_port);
}

// The camera found by a scan is logged in to where it said, and the kit learns there whether it
// encrypts: its probe goes to the port that the search service asks devices on.
TEST_P(App, TheCameraThatASearchFindsTakesTheLogin) {
    init();
    {
        const std::lock_guard lock(g_lan.lock);
        g_lan.devices.clear();
        g_lan.over = false;
    }
    sim::LanAnswerer& lan = camera.answer_lan();
    ASSERT_EQ(vyxc_start_search_device_service(0, lan.port(), nullptr, on_lan_search), 0);
    ASSERT_EQ(vyxc_scan_device(0, "127.0.0.1", "127.0.0.1", 50), 0);
    ASSERT_TRUE(eventually([] { return g_lan.over.load(); }));
    std::pair<std::string, uint32_t> found;
    {
        const std::lock_guard lock(g_lan.lock);
        ASSERT_EQ(g_lan.devices.size(), 1u);
        found = g_lan.devices[0];
    }
    EXPECT_EQ(found, std::pair(std::string("127.0.0.1"), static_cast<uint32_t>(camera.address().port)));
    const int conn =
        vyxc_connect_by_hostname(found.first.c_str(), static_cast<int>(found.second), sim::kDefaultUser,
                                 sim::kDefaultPassword, GetParam().proto, VYXC_ENCRYPT_ASK, 0);
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(wait_until([](const Heard& now) { return std::ranges::count(now.events, "conn 1 0") == 1; }));
    vyxc_close_conn(conn);
    vyxc_stop_search_device_service();
}

}  // namespace
}  // namespace vyx::test
