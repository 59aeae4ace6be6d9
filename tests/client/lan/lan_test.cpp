// The LAN search and a device's directory servers, through the kit's header: against the simulated
// camera's LAN side, and against devices played by hand where an answer must be forged or malformed.
#include <atomic>
#include <mutex>
#include <thread>

#include "client/api/kit_fixture.h"
#include "kernel/clock.h"
#include "net/loopback.h"
#include "sim/camera.h"
#include "sim/cloud/packets.h"
#include "wire/message.h"

namespace vyx::test {
namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secret";

struct Found {
    std::string eid, name, ip, props;
    uint32_t dev_type, channel_num, trans_port;
    bool operator==(const Found&) const = default;
};

struct Searches {
    std::mutex lock;
    std::vector<Found> found;
    int ends = 0;
    std::function<void(int)> hook;
};
Searches g_searches;

void VYXC_CALL on_search(int event, const vyxc_search_dev_info_t* dev) {
    std::function<void(int)> hook;
    {
        const std::lock_guard lock(g_searches.lock);
        if (event == VYXC_SEARCH_EVENT_FOUND) {
            g_searches.found.push_back(
                {dev->eid, dev->name, dev->ip, dev->props, dev->dev_type, dev->channel_num, dev->trans_port});
        } else {
            EXPECT_EQ(dev, nullptr);
            ++g_searches.ends;
        }
        hook = g_searches.hook;
    }
    if (hook) hook(event);
}

std::vector<Found> found() {
    const std::lock_guard lock(g_searches.lock);
    return g_searches.found;
}
int ends() {
    const std::lock_guard lock(g_searches.lock);
    return g_searches.ends;
}

// A port that nothing holds at the moment.
uint16_t free_port() {
    return local_address(bound(SocketType::kDatagram, "0.0.0.0")).port;
}

class LanTest : public KitTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(init());
        const std::lock_guard lock(g_searches.lock);
        g_searches.found.clear();
        g_searches.ends = 0;
        g_searches.hook = nullptr;
    }
    void TearDown() override {
        {
            const std::lock_guard lock(g_searches.lock);
            g_searches.hook = nullptr;
        }
        KitTest::TearDown();
    }

    void start(uint16_t device_port) {
        ASSERT_EQ(vyxc_start_search_device_service(0, device_port, nullptr, on_search), 0);
    }

    Found expected_camera() const {
        return {"12134000001P", "porch", "127.0.0.1", "", 1, 1, camera.address().port};
    }

    sim::Camera camera;
};

TEST_F(LanTest, ABroadcastSearchFindsTheCameraAndEndsAfterItsTime) {
    if (!network_is_private()) GTEST_SKIP() << "broadcasts only on a private network";
    sim::LanAnswerer& lan = camera.answer_lan();
    start(lan.port());
    ASSERT_EQ(vyxc_search_device(0, 50), 0);
    EXPECT_EQ(vyxc_search_device(0, 50), VYXC_ERR_REPEAT_CALL);
    ASSERT_TRUE(eventually([] { return ends() == 1; }));
    EXPECT_THAT(found(), testing::Contains(expected_camera()));

    // A filter on another type reports nothing; the search still ends.
    const size_t before = found().size();
    ASSERT_EQ(vyxc_search_device(5, 50), 0);
    ASSERT_TRUE(eventually([] { return ends() == 2; }));
    EXPECT_EQ(found().size(), before);
}

TEST_F(LanTest, ARangeScanFindsTheCameraOverIpv4AndIpv6) {
    sim::LanAnswerer& lan = camera.answer_lan();
    start(lan.port());
    ASSERT_EQ(vyxc_scan_device(1, "127.0.0.1", "127.0.0.1", 50), 0);
    ASSERT_TRUE(eventually([] { return ends() == 1; }));
    EXPECT_EQ(found(), std::vector{expected_camera()});
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_EQ(vyxc_scan_device(0, "::1", "::1", 50), 0);
    ASSERT_TRUE(eventually([] { return ends() == 2; }));
    Found over_ipv6 = expected_camera();
    over_ipv6.ip = "::1";
    EXPECT_EQ(found().back(), over_ipv6);
}

TEST_F(LanTest, ARangeIsCheckedAndEndsWhereItSays) {
    start(free_port());
    const struct {
        const char* start;
        const char* end;
        int result;
    } cases[] = {
        {"192.168.1.1", "192.168.2.1", 0},  // 256 apart
        {"192.168.1.1", "192.168.2.2", VYXC_ERR_INVALID_PARAM},
        {"10.0.0.5", "10.0.0.4", VYXC_ERR_INVALID_PARAM},
        {"255.255.255.0", "255.255.255.255", 0},  // the last address ends the scan, and nothing wraps round
        {"::1", "127.0.0.1", VYXC_ERR_INVALID_PARAM},
        {"fd00::1", "fd00::101", 0},
        {"fd00::1", "fd00::102", VYXC_ERR_INVALID_PARAM},
        {"fd00::ff00", "fd00::ffff", 0},
        {"fd00::1", "fd00::1:1", VYXC_ERR_INVALID_PARAM},
        {"fd00::5", "fd00::4", 0},  // asks nobody
        {"camera", "127.0.0.1", VYXC_ERR_INVALID_PARAM},
        {nullptr, "127.0.0.1", VYXC_ERR_INVALID_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start ? c.start : "(null)") + " .. " + c.end);
        EXPECT_EQ(vyxc_scan_device(0, c.start, c.end, 50), c.result);
        // Ends the search, so that the next case can start one.
        vyxc_stop_search_device_service();
        start(free_port());
    }
}

TEST_F(LanTest, TheDirectoryServersGoToTheCameraAndComeBack) {
    sim::LanAnswerer& lan = camera.answer_lan();
    start(lan.port());
    const char* hosts[] = {"kvr1.example", "10.1.2.3"};
    const vyxc_kvr_info_t list = {hosts, 2, 35554};
    ASSERT_EQ(vyxc_set_device_kvr("127.0.0.1", kUser, kPassword, &list, VYXC_TRANS_TCP), 0);
    EXPECT_EQ(lan.kvr(), (sim::DeviceKvr{{"kvr1.example", "10.1.2.3"}, 35554, VYXC_TRANS_TCP}));

    vyxc_kvr_info_t out{};
    uint32_t trans_mode = 0;
    ASSERT_EQ(vyxc_get_device_kvr_info("127.0.0.1", kUser, kPassword, &out, &trans_mode), 0);
    ASSERT_EQ(out.count, 2);
    EXPECT_STREQ(out.hosts[0], "kvr1.example");
    EXPECT_STREQ(out.hosts[1], "10.1.2.3");
    EXPECT_EQ(out.port, 35554u);
    EXPECT_EQ(trans_mode, static_cast<uint32_t>(VYXC_TRANS_TCP));
    vyxc_free_device_kvr_info(&out);
    EXPECT_EQ(out.hosts, nullptr);

    // An empty list clears the device's.
    const vyxc_kvr_info_t empty = {nullptr, 0, 0};
    ASSERT_EQ(vyxc_set_device_kvr("127.0.0.1", kUser, kPassword, &empty, VYXC_TRANS_UDP), 0);
    EXPECT_EQ(lan.kvr(), (sim::DeviceKvr{{}, 0, VYXC_TRANS_UDP}));

    EXPECT_EQ(vyxc_set_device_kvr("127.0.0.1", kUser, "wrong", &list, 1), VYXC_ERR_USER_VERIFY);
    EXPECT_EQ(vyxc_get_device_kvr_info("127.0.0.1", kUser, "wrong", &out, &trans_mode), VYXC_ERR_USER_VERIFY);
    EXPECT_EQ(lan.kvr(), (sim::DeviceKvr{{}, 0, VYXC_TRANS_UDP}));
}

TEST_F(LanTest, ADeviceMayBeNamed) {
    if (!network_is_private()) GTEST_SKIP() << "the look-up could reach a name server";
    if (!system_knows_localhost()) GTEST_SKIP() << "this system gives localhost no address (no hosts file)";
    sim::LanAnswerer& lan = camera.answer_lan();
    start(lan.port());
    const char* hosts[] = {"kvr1.example"};
    const vyxc_kvr_info_t list = {hosts, 1, 35554};
    ASSERT_EQ(vyxc_set_device_kvr("localhost", kUser, kPassword, &list, VYXC_TRANS_TCP), 0);
    vyxc_kvr_info_t out{};
    uint32_t trans_mode = 0;
    ASSERT_EQ(vyxc_get_device_kvr_info("localhost", kUser, kPassword, &out, &trans_mode), 0);
    ASSERT_EQ(out.count, 1);
    EXPECT_STREQ(out.hosts[0], "kvr1.example");
    vyxc_free_device_kvr_info(&out);
}

TEST_F(LanTest, CallsFromSeveralThreadsTakeTurns) {
    sim::LanAnswerer& lan = camera.answer_lan();
    start(lan.port());
    std::atomic<int> succeeded = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            const char* hosts[] = {"kvr.example"};
            const vyxc_kvr_info_t list = {hosts, 1, 0};
            vyxc_kvr_info_t out{};
            uint32_t mode = 0;
            if (vyxc_set_device_kvr("127.0.0.1", kUser, kPassword, &list, 3) == 0) ++succeeded;
            if (vyxc_get_device_kvr_info("127.0.0.1", kUser, kPassword, &out, &mode) == 0 && out.count == 1) {
                ++succeeded;
            }
            vyxc_free_device_kvr_info(&out);
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(succeeded, 8);
}

TEST_F(LanTest, ASilentDeviceFailsTheCallOnceItsTimeIsUp) {
    sim::LanAnswerer& lan = camera.answer_lan();
    lan.go_quiet(true);
    start(lan.port());
    // The kit's clock is moved on once the request has arrived, instead of waiting for it.
    std::atomic<bool> done = false;
    std::thread clock([&] {
        while (!done) {
            vyx_clock_shift(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const char* hosts[] = {"kvr.example"};
    const vyxc_kvr_info_t list = {hosts, 1, 0};
    EXPECT_EQ(vyxc_set_device_kvr("127.0.0.1", kUser, kPassword, &list, 1), VYXC_ERR_FAILED);
    vyxc_kvr_info_t out{};
    uint32_t mode = 0;
    EXPECT_EQ(vyxc_get_device_kvr_info("127.0.0.1", kUser, kPassword, &out, &mode), VYXC_ERR_FAILED);
    EXPECT_EQ(out.hosts, nullptr);
    done = true;
    clock.join();
}

// A device played by hand at 127.0.0.2, and a forger at 127.0.0.3 that answers before it.
class HandPlayedTest : public LanTest {
protected:
    void SetUp() override {
        if (!loopback_senders_are_told_apart()) GTEST_SKIP() << "loopback senders look alike here";
        LanTest::SetUp();
        device = bound(SocketType::kDatagram, "127.0.0.2");
        forger = bound(SocketType::kDatagram, "127.0.0.3");
        start(local_address(device).port);
    }

    // The next request the device receives, and where the kit sent it from.
    Bytes request(vyx_sock_addr_t& from) {
        std::array<uint8_t, 2048> buffer;
        const int length = vyx_socket_recvfrom(device.get(), buffer, from, 10'000);
        return length > 0 ? Bytes(buffer.begin(), buffer.begin() + length) : Bytes();
    }

    static Buffer get_answer(int code, std::vector<std::pair<const char*, int>> entries) {
        auto answer = make_message<VyxVyxtpAppGetDeviceKvrResponse>();
        VYX_SET(answer, code, static_cast<RespCode>(code));
        std::vector<EntryAddr> items(entries.size(), make_message<EntryAddr>());
        std::vector<EntryAddr*> list;
        for (size_t i = 0; i < entries.size(); ++i) {
            items[i].host = text_field(entries[i].first);
            if (entries[i].second >= 0) VYX_SET(items[i], port, static_cast<uint32_t>(entries[i].second));
            list.push_back(&items[i]);
        }
        answer.n_kvr_list = list.size();
        answer.kvr_list = list.data();
        Buffer out;
        EXPECT_GT((pack_packet<VyxVyxtpAppGetDeviceKvrResponse,
                               PacketKind{PkgService::kLan, 5, PkgMethod::kResponse}>(answer, out)),
                  0);
        return out;
    }

    static Buffer set_answer(int code) {
        auto answer = make_message<VyxVyxtpAppSetDeviceKvrResponse>();
        VYX_SET(answer, code, static_cast<RespCode>(code));
        Buffer out;
        EXPECT_GT((pack_packet<VyxVyxtpAppSetDeviceKvrResponse,
                               PacketKind{PkgService::kLan, 4, PkgMethod::kResponse}>(answer, out)),
                  0);
        return out;
    }

    vyx_socket_ptr device;
    vyx_socket_ptr forger;
};

TEST_F(HandPlayedTest, OnlyTheAskedDeviceCanAnswer) {
    std::thread played([&] {
        vyx_sock_addr_t kit;
        const Bytes asked = request(kit);
        EXPECT_EQ(to_hex(ByteView(asked).first(4)), "01070401");
        // The forger says yes first; the device refuses.
        vyx_socket_sendto(forger.get(), set_answer(0), kit, 1000);
        vyx_socket_sendto(device.get(), set_answer(1), kit, 1000);
    });
    const char* hosts[] = {"kvr.example"};
    const vyxc_kvr_info_t list = {hosts, 1, 0};
    EXPECT_EQ(vyxc_set_device_kvr("127.0.0.2", kUser, kPassword, &list, 1), VYXC_ERR_USER_VERIFY);
    played.join();
}

TEST_F(HandPlayedTest, AGetAnswerGivesEveryEntryAndTheLastPort) {
    std::thread played([&] {
        vyx_sock_addr_t kit;
        const Bytes asked = request(kit);
        EXPECT_EQ(to_hex(ByteView(asked).first(4)), "01070501");
        // The forger's list first; then the device's, with an entry without a host, and the port of the
        // last entry that has one.
        vyx_socket_sendto(forger.get(), get_answer(0, {{"forged.example", 1}}), kit, 1000);
        vyx_socket_sendto(device.get(), get_answer(0, {{"kvr.example", 35553}, {nullptr, -1}}), kit, 1000);
    });
    vyxc_kvr_info_t out{};
    uint32_t mode = 7;  // the device names none, which leaves 0
    ASSERT_EQ(vyxc_get_device_kvr_info("127.0.0.2", kUser, kPassword, &out, &mode), 0);
    played.join();
    ASSERT_EQ(out.count, 2);
    EXPECT_STREQ(out.hosts[0], "kvr.example");
    EXPECT_STREQ(out.hosts[1], "");
    EXPECT_EQ(out.port, 35553u);
    EXPECT_EQ(mode, 0u);
    vyxc_free_device_kvr_info(&out);
}

TEST_F(LanTest, StoppingFromInsideTheCallbackIsSafe) {
    sim::LanAnswerer& lan = camera.answer_lan();
    start(lan.port());
    // The device is recorded before the hook runs: the stop is over only once the hook has returned.
    static std::atomic<bool> stopped = false;
    stopped = false;
    {
        const std::lock_guard lock(g_searches.lock);
        g_searches.hook = [](int event) {
            if (event != VYXC_SEARCH_EVENT_FOUND || stopped) return;
            vyxc_stop_search_device_service();
            stopped = true;
        };
    }
    ASSERT_EQ(vyxc_scan_device(0, "127.0.0.1", "127.0.0.3", 50), 0);
    ASSERT_TRUE(eventually([] { return stopped.load(); }));
    // Stopped: no end is reported, and the service is gone.
    EXPECT_EQ(vyxc_search_device(0, 50), VYXC_ERR_NOT_READY);
    start(lan.port());
    EXPECT_EQ(ends(), 0);
}

TEST_F(LanTest, TheReleaseStopsTheServiceAndANewInitCanStartItOnTheSamePort) {
    const uint16_t local = free_port();
    const uint16_t device_port = free_port();
    ASSERT_EQ(vyxc_start_search_device_service(local, device_port, nullptr, on_search), 0);
    EXPECT_EQ(vyxc_search_device(0, 60'000), 0);
    vyxc_release_sdk();
    vyxc_stop_search_device_service();  // does nothing now
    EXPECT_EQ(vyxc_search_device(0, 50), VYXC_ERR_NOT_READY);
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(vyxc_start_search_device_service(local, device_port, nullptr, on_search), 0);
    // A second start stops the first, which holds that port.
    ASSERT_EQ(vyxc_start_search_device_service(local, device_port, nullptr, on_search), 0);
    EXPECT_EQ(ends(), 0);
}

TEST_F(LanTest, CallsNeedTheServiceAndTheirArguments) {
    const char* hosts[] = {"kvr.example", nullptr};
    vyxc_kvr_info_t out{};
    uint32_t mode = 0;
    EXPECT_EQ(vyxc_search_device(0, 50), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_scan_device(0, "127.0.0.1", "127.0.0.1", 50), VYXC_ERR_NOT_READY);
    const vyxc_kvr_info_t one = {hosts, 1, 0};
    EXPECT_EQ(vyxc_set_device_kvr("127.0.0.1", kUser, kPassword, &one, 1), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_get_device_kvr_info("127.0.0.1", kUser, kPassword, &out, &mode), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_start_search_device_service(0, 0, nullptr, nullptr), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_start_search_device_service(70000, 1, nullptr, nullptr), VYXC_ERR_INVALID_PARAM);
    start(free_port());
    const vyxc_kvr_info_t bad[] = {
        {hosts, 2, 0}, {hosts, 0, 0}, {hosts, 7, 0}, {nullptr, 1, 0}, {nullptr, 0, 1}};
    for (const auto& list : bad) EXPECT_EQ(vyxc_set_device_kvr("127.0.0.1", kUser, kPassword, &list, 1), -2);
    EXPECT_EQ(vyxc_set_device_kvr("127.0.0.1", nullptr, kPassword, &one, 1), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_get_device_kvr_info(nullptr, kUser, kPassword, &out, &mode), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_get_device_kvr_info("127.0.0.1", kUser, kPassword, &out, nullptr), VYXC_ERR_INVALID_PARAM);
    vyxc_free_device_kvr_info(nullptr);
}

}  // namespace
}  // namespace vyx::test
