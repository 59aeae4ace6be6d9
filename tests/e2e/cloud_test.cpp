// The kit through its header alone, finding the simulated camera by its id in the simulated cloud:
// over a relay or the LAN, the failures that the application is told of, a close at every stage, the
// device queries, and the connection statistics that reach the cloud.
#include <algorithm>
#include <array>
#include <atomic>
#include <set>

#include "e2e/app.h"
#include "eid/eid.h"
#include "kernel/clock.h"
#include "proto/vyxp_adk_base.pb-c.h"
#include "proto/vyxp_mts_sdk.pb-c.h"
#include "sim/clip.h"
#include "sim/cloud/cloud.h"
#include "support/udt_peers.h"
#include "udt/api.h"
#include "wire/message.h"

namespace vyx::test {
namespace {

using sim::Mode;
using sim::ServerKind;
using Lines = std::vector<std::string>;

// The camera's id, of the cloud's first region (65), which is also the client's own.
constexpr const char* kCameraEid = "1212100000WB";
constexpr uint16_t kHome = 65;
constexpr uint16_t kAway = 66;

// Longer than any state of a connection by id may last, and than the statistics' daily gate.
constexpr int64_t kStateTimeoutMs = 10'001;
constexpr int64_t kDayMs = 86'400'001;

// How many packets with `request` in their line (such as "udp ConnectReq") servers of a kind received
// ("dsidx", "dms", "mts").
size_t count_asked(const sim::Cloud& cloud, std::string_view kind, std::string_view request) {
    return static_cast<size_t>(std::ranges::count_if(cloud.received(), [&](const std::string& line) {
        return line.starts_with(std::string(kind) + " ") && line.find(request) != std::string::npos;
    }));
}

// Whether a server of the kind in the region received `request`.
bool asked(const sim::Cloud& cloud, ServerKind kind, uint16_t region, std::string_view request) {
    const Lines lines = cloud.received();
    return std::ranges::any_of(cloud.servers(kind, region), [&](const sim::ServerAddress& server) {
        return std::ranges::any_of(lines, [&](const std::string& line) {
            return line.find(" " + server.host + " ") != std::string::npos &&
                   line.find(request) != std::string::npos;
        });
    });
}

// A stage of a connection by id that the cloud holds it in: its servers of a kind stay silent (and the
// LAN is not offered), so that the connection goes on sending `request` to them. Each pass of the
// connection asks two of them: two index servers, both management servers, both relays.
struct Stage {
    const char* what;
    const char* kind;  // null: no stage, the connection goes its way
    const char* request;
    int flags;

    static constexpr size_t kAskedInAPass = 2;

    size_t requests_seen(const sim::Cloud& cloud) const {
        return kind ? count_asked(cloud, kind, request) : 0;
    }

    // Once every server asked has dropped the request, none can still take it up when it serves again.
    [[nodiscard]] bool reached(const sim::Cloud& cloud, size_t before) const {
        return !kind || eventually([&] { return requests_seen(cloud) >= before + kAskedInAPass; });
    }

    void hold(sim::Cloud& cloud, bool held) const {
        if (!kind) return;
        const Mode mode = held ? Mode::kSilent : Mode::kServing;
        const std::string_view of = kind;
        if (of == "dsidx") cloud.set_mode(ServerKind::kDsidx, mode);
        if (of == "dms") cloud.set_mode(ServerKind::kDms, mode);
        if (of == "mts") cloud.set_mode(ServerKind::kMts, mode);
        cloud.offer_lan(!held);
    }
};

const Stage kIndexStage = {"asking the index servers", "dsidx", "GetDevDmsReq", 0};
const Stage kManagementStage = {"asking the management servers", "dms", "ConnectDevReq", 0};
const Stage kUdpRelayStage = {"asking the relays over UDP", "mts", "udp ConnectReq", 0};
const Stage kTcpRelayStage = {"asking the relays over TCP", "mts", "tcp ConnectReq", VYXC_CONNECT_TCP};

class CloudApp : public App {
protected:
    void SetUp() override {
        // The cloud's servers sit on many loopback hosts, and the kit checks who answers.
        if (!loopback_senders_are_told_apart())
            GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";
        App::SetUp();
        camera_.join(cloud_);
    }

    // Starts the kit with the cloud's directory servers, and waits until it knows both regions.
    void start(int trans_mode = VYXC_TRANS_UDP) { start(cloud_, trans_mode); }
    void start(sim::Cloud& cloud, int trans_mode = VYXC_TRANS_UDP) {
        // A device of the other region, by which the kit shows that it knows that region's servers.
        sim::CloudDevice beacon;
        beacon.info.eid = beacon_;
        beacon.region = kAway;
        cloud.add_device(beacon);
        const std::vector<std::string> hosts = cloud.kvr_hosts();
        std::vector<const char*> texts;
        for (const std::string& host : hosts) texts.push_back(host.c_str());
        const vyxc_kvr_info_t kvr = {texts.data(), static_cast<int>(texts.size()), cloud.kvr_port()};
        ASSERT_EQ(vyxc_set_client_kvr(&kvr, trans_mode), 0);
        init();
        ASSERT_TRUE(eventually([&] {
            const char* ids[] = {beacon_.c_str()};
            vyxc_dev_online_status_t status{};
            const int online = vyxc_get_dev_online_status(1, ids, &status);
            vyxc_free_dev_online_status(&status);
            return vyxc_get_region_name() != nullptr && online == 1;
        }));
    }

    // Steers the connection by id onto the setup's route, and starts it.
    int connect_by_id(const char* eid = kCameraEid, int flags = 0) {
        switch (GetParam().route) {
            case Route::kUdpRelay:
                cloud_.offer_lan(false);
                break;
            case Route::kTcpRelay:
                cloud_.offer_lan(false);
                flags |= VYXC_CONNECT_TCP;
                break;
            case Route::kLan:
                cloud_.set_mode(ServerKind::kMts, Mode::kSilent);
                break;
            case Route::kDirect:
                break;
        }
        return vyxc_connect_by_quelbrix(eid, sim::kDefaultUser, sim::kDefaultPassword, 0, flags);
    }

    // The connection's first event, and the only one until the connection ends.
    [[nodiscard]] static testing::AssertionResult wait_for_only(const std::string& event) {
        const bool arrived = wait_for(event);
        const Lines events = heard().events;
        if (arrived && events == Lines{event}) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the events were " << testing::PrintToString(events);
    }

    // Live video until the clip has looped, compared with what the camera sent.
    static void watch(int conn) {
        const size_t frames = sim::split_frames(sim::clip_bytes()).size() + 2;
        const int live = vyxc_stream_open(conn, 1, 1, 0, 0);
        ASSERT_GT(live, 0);
        ASSERT_TRUE(wait_until([&](const Heard& now) { return now.video[kServiceLive].size() >= frames; }));
        vyxc_stream_close(conn, live);
        ASSERT_TRUE(wait_for("live stop"));
        std::vector<Video> video = heard().video[kServiceLive];
        video.resize(frames);
        EXPECT_EQ(video, clip_video(frames));
    }

    sim::Cloud cloud_;  // outlives the camera, which it may still ask to dial a relay
    sim::Camera camera_{
        {.device = {.encrypt_type = encrypt_type(), .info = {.eid = kCameraEid}}, .paced = false}};
    const std::string beacon_ = eid_encode(100, kAway, 1);
};

// ---- A connection by id, by each route ----

INSTANTIATE_TEST_SUITE_P(Routes, CloudApp,
                         testing::Values(Setup{kEncryptNone, VYXC_PROTO_UDT, Route::kUdpRelay},
                                         Setup{kEncryptRsaAes, VYXC_PROTO_UDT, Route::kUdpRelay},
                                         Setup{kEncryptNone, VYXC_PROTO_TCP, Route::kTcpRelay},
                                         Setup{kEncryptRsaAes, VYXC_PROTO_TCP, Route::kTcpRelay},
                                         Setup{kEncryptNone, VYXC_PROTO_UDT, Route::kLan},
                                         Setup{kEncryptRsaAes, VYXC_PROTO_UDT, Route::kLan}),
                         setup_name);

TEST_P(CloudApp, AConnectionByIdEndsInLiveVideo) {
    start();
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for_only("conn 1 0"));
    EXPECT_EQ(heard().device, std::string(kCameraEid) + "/porch/1/2/1/2/simulated");
    const struct {
        int ctype;
        const char* relayed;  // how the relay paired the two, "" for none
    } expected[] = {
        {},
        {VYXC_CTYPE_RELAYED, "udp "},
        {VYXC_CTYPE_RELAYED | VYXC_CTYPE_TCP, "tcp "},
        {0, ""},
    };
    const auto& route = expected[static_cast<int>(GetParam().route)];
    EXPECT_EQ(heard().ctype, route.ctype);
    const Lines relayed = cloud_.relayed();
    if (*route.relayed) {
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_THAT(relayed[0], testing::StartsWith(route.relayed));
    } else {
        EXPECT_EQ(relayed, Lines{});
    }
    watch(conn);
    vyxc_close_conn(conn);
    EXPECT_TRUE(eventually([&] { return camera_.sessions() == 0; }));
}

// ---- The ways a connection by id fails, and the ways it is kept from failing ----

// Cases that need no particular route: the kit chooses between the relays and the LAN.
class OneCloud : public CloudApp {};
INSTANTIATE_TEST_SUITE_P(Plain, OneCloud, testing::Values(Setup{kEncryptNone, VYXC_PROTO_UDT}), setup_name);

TEST_P(OneCloud, TransMode3FallsBackToTcpWhenUdpIsBlocked) {
    start(VYXC_TRANS_UDP_THEN_TCP);
    cloud_.block_udp(true);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    // The index servers' silence over UDP, at once.
    vyx_clock_shift(kStateTimeoutMs);
    ASSERT_TRUE(wait_for_only("conn 1 0"));
    EXPECT_EQ(heard().ctype & VYXC_CTYPE_TCP, VYXC_CTYPE_TCP);
    EXPECT_TRUE(asked(cloud_, ServerKind::kDsidx, kHome, "tcp GetDevDmsReq"));
    watch(conn);
    vyxc_close_conn(conn);
}

TEST_P(OneCloud, AnIdWithoutRegionIsFoundInAnotherRegion) {
    const std::string lone = eid_encode(100, 0, 77);
    sim::Camera away({.device = {.info = {.eid = lone}}, .paced = false});
    away.join(cloud_, {.region = kAway});
    start();
    const int conn = connect_by_id(lone.c_str());
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for_only("conn 1 0"));
    EXPECT_EQ(heard().device, lone + "/porch/1/2/1/2/simulated");
    // Asked first of the client's own region, then of every region; found by the other's servers.
    EXPECT_TRUE(asked(cloud_, ServerKind::kDsidx, kHome, "GetDevDmsReq"));
    EXPECT_TRUE(asked(cloud_, ServerKind::kDsidx, kAway, "GetDevDmsReq"));
    EXPECT_TRUE(asked(cloud_, ServerKind::kDms, kAway, "ConnectDevReq"));
    EXPECT_FALSE(asked(cloud_, ServerKind::kDms, kHome, "ConnectDevReq"));
    watch(conn);
    vyxc_close_conn(conn);
}

TEST_P(OneCloud, TheCloudsRefusalsAndSilencesReachTheConnectEvent) {
    const std::string eid = kCameraEid;
    const struct {
        Stage stage;  // the state that times out, or none
        std::function<void(bool)> set;
        const char* event;
    } cases[] = {
        {{"offline", nullptr, nullptr, 0}, [&](bool on) { cloud_.set_online(eid, !on); }, "conn 1 -27"},
        {kIndexStage, nullptr, "conn 1 -8"},
        {kManagementStage, nullptr, "conn 1 -8"},
        {kUdpRelayStage, nullptr, "conn 1 -8"},
        {kTcpRelayStage, nullptr, "conn 1 -8"},
        {{"no TCP on the device", nullptr, nullptr, VYXC_CONNECT_TCP},
         [&](bool on) { cloud_.set_conn_protocol(eid, on ? sim::kProtocolUdp : sim::kProtocolTcpUdp); },
         "conn 1 -40"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage.what);
        forget();
        c.stage.hold(cloud_, true);
        if (c.set) c.set(true);
        const size_t before = c.stage.requests_seen(cloud_);
        const int conn = connect_by_id(kCameraEid, c.stage.flags);
        ASSERT_GE(conn, 0);
        if (c.stage.kind) {
            ASSERT_TRUE(c.stage.reached(cloud_, before));
            vyx_clock_shift(kStateTimeoutMs);
        }
        EXPECT_TRUE(wait_for_only(c.event));
        vyxc_close_conn(conn);
        c.stage.hold(cloud_, false);
        if (c.set) c.set(false);
    }
    // And the cloud serving again, the camera is found.
    forget();
    const int conn = connect_by_id();
    EXPECT_TRUE(wait_for_only("conn 1 0"));
    vyxc_close_conn(conn);
}

TEST_P(OneCloud, ForgedAnswersAreIgnored) {
    // Each index and management answer, and the LAN search answer, comes first from the forger, pointing
    // at servers and a device that are not there.
    cloud_.forge_answers(true);
    start();
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for_only("conn 1 0"));
    watch(conn);
    vyxc_close_conn(conn);
}

TEST_P(OneCloud, AConnectionClosesCleanlyAtEveryStage) {
    // The ids closed in this kit's life; an event for one of them once its close has returned is late.
    std::array<std::atomic<int>, 8> closed;
    std::atomic<int> late = 0;
    on_callback([&](const char*, int conn, int) {
        if (std::ranges::any_of(closed, [&](const std::atomic<int>& id) { return id == conn; })) ++late;
    });

    const auto every_stage = [&](sim::Cloud& cloud, const sim::Camera& target) {
        for (auto& id : closed) id = -1;
        size_t next = 0;
        const auto close = [&](int conn, const Lines& heard_before) {
            vyxc_close_conn(conn);
            closed[next++] = conn;
            EXPECT_EQ(heard().events, heard_before);
            EXPECT_TRUE(eventually([&] { return target.sessions() == 0; }));
            forget();
        };
        const Stage stages[] = {
            {"right after the connect", nullptr, nullptr, 0},
            kIndexStage,
            kManagementStage,
            kUdpRelayStage,
            kTcpRelayStage,
        };
        for (const Stage& stage : stages) {
            SCOPED_TRACE(stage.what);
            stage.hold(cloud, true);
            const size_t before = stage.requests_seen(cloud);
            const int conn = vyxc_connect_by_quelbrix(kCameraEid, sim::kDefaultUser, sim::kDefaultPassword, 0,
                                                      stage.flags);
            ASSERT_GE(conn, 0);
            EXPECT_TRUE(stage.reached(cloud, before));
            close(conn, {});
            stage.hold(cloud, false);
        }
        const int conn = vyxc_connect_by_quelbrix(kCameraEid, sim::kDefaultUser, sim::kDefaultPassword, 0, 0);
        EXPECT_TRUE(wait_for("conn 1 0"));
        close(conn, {"conn 1 0"});
        // Nothing that the closes left behind is still waiting to call back.
        release();
        EXPECT_EQ(late, 0);
    };

    start();
    every_stage(cloud_, camera_);
    // Which peers a pass meets over reliable UDP depends on the path that wins each connect: the camera
    // directly, or either relay. The check's pass must find every one of them known already.
    std::vector<std::string> peers = {platform::host_text(camera_.address())};
    for (const sim::ServerAddress& relay : cloud_.servers(ServerKind::kMts, kHome)) {
        peers.push_back(relay.host);
    }
    ASSERT_TRUE(remember_udt_peer_hosts(peers)) << testing::PrintToString(peers);
    // What the first start of the kit sets up once for the process is not a leak; the sockets of its
    // cycle are, until the reliable-UDP library's collector has destroyed them, as are those that an
    // earlier case left to it. At rest each of the two cameras (App's and this one) holds its listener.
    constexpr size_t kListeners = 2;
    ASSERT_TRUE(eventually([&] { return UDT::socketCount() == kListeners; }));
    const LeakCheck leaks;
    sim::Cloud cloud;  // a cloud of the check's own, whose record of packets grows
    sim::Camera target({.device = {.info = {.eid = kCameraEid}}, .paced = false});
    target.join(cloud);
    start(cloud);
    every_stage(cloud, target);
}

// Cases for the two relays alone.
class Relays : public CloudApp {};
INSTANTIATE_TEST_SUITE_P(Both, Relays,
                         testing::Values(Setup{kEncryptNone, VYXC_PROTO_UDT, Route::kUdpRelay},
                                         Setup{kEncryptNone, VYXC_PROTO_TCP, Route::kTcpRelay}),
                         setup_name);

TEST_P(Relays, ARelaysDurationLimitEndsTheConnectionWithMinus35) {
    start();
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for_only("conn 1 0"));
    cloud_.limit_relay(1);
    ASSERT_TRUE(wait_for("conn 3 -35"));
    EXPECT_EQ(heard().events, (Lines{"conn 1 0", "conn 3 -35"}));
    vyxc_close_conn(conn);
}

TEST_P(Relays, ARelayThatGoesEndsItsConnectionsAndTheNextConnectFindsItAgain) {
    start();
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for_only("conn 1 0"));
    const int live = vyxc_stream_open(conn, 1, 1, 0, 0);
    ASSERT_GT(live, 0);
    ASSERT_TRUE(wait_until([](const Heard& now) { return now.video[kServiceLive].size() >= 10; }));
    // The relays go: over TCP they hang up, over UDP they fall silent until the keepalive gives up.
    cloud_.set_mode(ServerKind::kMts, Mode::kDown);
    ASSERT_TRUE(eventually([&] {
        if (GetParam().route == Route::kUdpRelay) vyx_clock_shift(1000);
        return std::ranges::count(heard().events, "conn 3 -11") == 1;
    }));
    std::vector<Video> video = heard().video[kServiceLive];
    EXPECT_EQ(video, clip_video(video.size()));
    vyxc_close_conn(conn);
    EXPECT_TRUE(eventually([&] { return camera_.sessions() == 0; }));

    cloud_.set_mode(ServerKind::kMts, Mode::kServing);
    forget();
    const int again = connect_by_id();
    ASSERT_GE(again, 0);
    ASSERT_TRUE(wait_for_only("conn 1 0"));
    watch(again);
    vyxc_close_conn(again);
}

// ---- The device queries ----

TEST_P(OneCloud, BothQueriesAnswer300IdsOverSeveralRegionsWithAServerDead) {
    // A third in each region, and a third without region that registered in the other; every fourth
    // offline.
    std::vector<std::string> eids;
    std::vector<int> online;
    for (uint32_t serial = 1; serial <= 300; ++serial) {
        const uint16_t region = serial % 3 == 0 ? kHome : kAway;
        sim::CloudDevice device;
        device.region = region;
        device.info.eid = eid_encode(101, serial % 3 == 2 ? 0 : region, serial);
        device.info.name = "cam" + std::to_string(serial);
        cloud_.add_device(device);
        cloud_.set_online(device.info.eid, serial % 4 != 0);
        eids.push_back(device.info.eid);
        online.push_back(serial % 4 != 0 ? 1 : 0);
    }
    std::vector<const char*> ids;
    for (const std::string& eid : eids) ids.push_back(eid.c_str());
    // The first of the client's own index servers and of its info servers hang up at once.
    cloud_.set_mode(ServerKind::kDsidx, kHome, 0, Mode::kDown);
    cloud_.set_mode(ServerKind::kEts, kHome, 0, Mode::kDown);
    start();

    vyxc_dev_online_status_t status{};
    EXPECT_EQ(vyxc_get_dev_online_status(300, ids.data(), &status), 225);
    ASSERT_EQ(status.count, 300);
    for (int i = 0; i < 300; ++i) {
        EXPECT_STREQ(status.items[i].eid, ids[i]);
        EXPECT_EQ(status.items[i].online, online[i]) << eids[i];
    }
    vyxc_free_dev_online_status(&status);

    vyxc_dev_info_list_t info{};
    EXPECT_EQ(vyxc_get_dev_info(300, ids.data(), &info), 300);
    ASSERT_EQ(info.count, 300);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(eids[i]);
        EXPECT_STREQ(info.list[i].eid, ids[i]);
        ASSERT_NE(info.list[i].name, nullptr);
        EXPECT_EQ(std::string(info.list[i].name), "cam" + std::to_string(i + 1));
        EXPECT_STREQ(info.list[i].property, "simulated");
        EXPECT_EQ(info.list[i].channel_num, 1u);
    }
    vyxc_free_dev_info(&info);
}

// ---- The connection statistics ----

std::vector<Unpacked<Vyxpadk__Base__ClientStatistics>> uploads(const sim::Cloud& cloud) {
    std::vector<Unpacked<Vyxpadk__Base__ClientStatistics>> found;
    for (const Bytes& upload : cloud.statistics())
        found.push_back(unpack<Vyxpadk__Base__ClientStatistics>(upload));
    return found;
}

bool is_one_of(const char* eid, const std::vector<sim::ServerAddress>& servers) {
    return eid &&
           std::ranges::any_of(servers, [&](const sim::ServerAddress& server) { return server.eid == eid; });
}

TEST_P(OneCloud, StatisticsReachTheInfoServersAndWaitInTheFileWhileNoneAnswers) {
    start();
    const LogCapture log;  // after the start, which sets the log back to its defaults
    cloud_.offer_lan(false);
    const auto connect_and_close = [&] {
        forget();
        const int conn = connect_by_id();
        ASSERT_TRUE(wait_for_only("conn 1 0"));
        vyxc_close_conn(conn);
    };
    connect_and_close();

    // No info server answers: the day's records go back into the file.
    cloud_.set_mode(ServerKind::kEts, Mode::kDown);
    vyx_clock_shift(kDayMs);
    const vyxc_client_info_t client = {.app_type = 3, .app_name = "viewer"};
    ASSERT_EQ(vyxc_set_client_info(&client), 0);
    ASSERT_TRUE(
        eventually([&] { return log.contains("adk send client statistics failed, find ets addr failed"); }));
    // The records follow the line that says so.
    EXPECT_TRUE(eventually(
        [&] { return read_file(work_file("client_statistics")).find(kCameraEid) != std::string::npos; }));
    EXPECT_EQ(cloud_.statistics().size(), 0u);

    // A day later they are sent.
    cloud_.set_mode(ServerKind::kEts, Mode::kServing);
    vyx_clock_shift(kDayMs);
    ASSERT_TRUE(eventually([&] { return cloud_.statistics().size() == 1; }));
    auto sent = uploads(cloud_);
    ASSERT_TRUE(sent[0]);
    EXPECT_STREQ(sent[0]->app_name, "viewer");
    ASSERT_EQ(sent[0]->n_conn_info, 1u);
    const Vyxpadk__Base__ConnStatistics& record = *sent[0]->conn_info[0];
    EXPECT_STREQ(record.edk_eid, kCameraEid);
    EXPECT_EQ(record.connect_result, 4);  // over reliable UDP through a relay
    EXPECT_TRUE(is_one_of(record.kvr_eid, cloud_.servers(ServerKind::kKvr, kHome))) << record.kvr_eid;
    EXPECT_TRUE(is_one_of(record.dsidx_eid, cloud_.servers(ServerKind::kDsidx, kHome))) << record.dsidx_eid;
    EXPECT_TRUE(is_one_of(record.dms_eid, cloud_.servers(ServerKind::kDms, kHome))) << record.dms_eid;
    EXPECT_TRUE(is_one_of(record.mts_eid, cloud_.servers(ServerKind::kMts, kHome))) << record.mts_eid;

    // Delivered records leave the file: the next day's upload holds only the next connection.
    connect_and_close();
    vyx_clock_shift(kDayMs);
    ASSERT_TRUE(eventually([&] { return cloud_.statistics().size() == 2; }));
    sent = uploads(cloud_);
    ASSERT_TRUE(sent[1]);
    EXPECT_EQ(sent[1]->n_conn_info, 1u);
}

// ---- What the log holds ----

// The link keys that the relays were shown, each once.
std::set<Bytes> link_keys(const sim::Cloud& cloud) {
    std::set<Bytes> keys;
    for (const Bytes& packet : cloud.packets(ServerKind::kMts)) {
        if (packet.size() < 8 || to_hex(ByteView(packet).first(4)) != to_hex(hex("01 04 02 01"))) continue;
        const auto request = unpack<Vyxpmts__Adkp__ConnectReq>(ByteView(packet).subspan(8));
        if (request && request->has_link_key && request->link_key.len > 0)
            keys.emplace(request->link_key.data, request->link_key.data + request->link_key.len);
    }
    return keys;
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST_P(OneCloud, NoPasswordOrLinkKeyReachesTheLog) {
    const std::string password = "p4ss-7Qz91xK";
    const std::string eid = eid_encode(100, kHome, 4242);
    sim::Camera guarded({.device = {.password = password, .info = {.eid = eid}}, .paced = false});
    guarded.join(cloud_);
    start();
    const LogCapture log;  // after the start, which sets the log back to its defaults
    // Through a relay over UDP and over TCP, which both present the link key.
    cloud_.offer_lan(false);
    for (const int flags : {0, int{VYXC_CONNECT_TCP}}) {
        forget();
        const int conn = vyxc_connect_by_quelbrix(eid.c_str(), sim::kDefaultUser, password.c_str(), 0, flags);
        ASSERT_TRUE(wait_for_only("conn 1 0"));
        vyxc_close_conn(conn);
    }
    const std::set<Bytes> keys = link_keys(cloud_);
    ASSERT_EQ(keys.size(), 2u);
    const std::string text = log.text();
    ASSERT_THAT(text, testing::HasSubstr("vyxc_connect_by_quelbrix(" + eid));  // the capture works
    EXPECT_THAT(text, testing::Not(testing::HasSubstr(password)));
    for (const Bytes& key : keys) {
        const std::string raw(key.begin(), key.end());
        const std::string digits = to_hex(key);
        EXPECT_THAT(text, testing::Not(testing::HasSubstr(raw)));
        EXPECT_THAT(lower(text), testing::Not(testing::HasSubstr(lower(digits))));
    }
}

}  // namespace
}  // namespace vyx::test
