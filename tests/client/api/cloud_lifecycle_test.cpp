// Reset and release while the cloud side has work under way: connects still being found, connections
// relayed over the trans port, requests in flight, and an application that connects and closes from its
// callback.

#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "client/api/kit_fixture.h"
#include "client/cloud/conn_service.h"
#include "eid/eid.h"
#include "net/loopback.h"
#include "sim/camera.h"

namespace vyx::test {
namespace {

using sim::Mode;
using sim::ServerKind;

const std::string kEid = eid_encode(100, 65, 4242);
constexpr int kResetTries = 5;

class CloudKitTest : public KitTest {
protected:
    void SetUp() override {
        // The simulated cloud's servers sit on many loopback hosts, and the kit checks who answers.
        if (!loopback_senders_are_told_apart())
            GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";
        // Through the relay, so that the connection sits on the trans port.
        cloud_.emplace();
        cloud_->offer_lan(false);
        camera_.emplace(sim::CameraOptions{.device = {.info = {.eid = kEid}}, .paced = false});
        camera_->join(*cloud_);
    }
    void TearDown() override {
        KitTest::TearDown();
        camera_.reset();
        cloud_.reset();
    }

    // Starts the kit, and waits until it knows the cloud.
    void enter(int trans_port = 0, int trans_mode = VYXC_TRANS_UDP) {
        use_cloud(*cloud_, trans_mode);
        init(trans_port);
        ASSERT_TRUE(eventually(both_regions_known));
    }

    static int connect_by_id() {
        return vyxc_connect_by_quelbrix(kEid.c_str(), kUser, kPassword, 0, VYXC_CONNECT_NO_NAT);
    }
    // Connects by id and waits for the login through the UDP relay.
    static int log_in_relayed() {
        const int conn = connect_by_id();
        EXPECT_GE(conn, 0);
        EXPECT_TRUE(wait_for({conn, VYXC_EVENT_CONNECT, VYXC_CTYPE_RELAYED, 0}));
        return conn;
    }

    // Packets of that kind of server received over that transport, such as "dsidx", " tcp ".
    size_t received(const std::string& kind, const std::string& transport) const {
        size_t count = 0;
        for (const std::string& line : cloud_->received()) {
            if (line.starts_with(kind + " ") && line.find(transport) != std::string::npos) ++count;
        }
        return count;
    }

    std::optional<sim::Cloud> cloud_;
    std::optional<sim::Camera> camera_;
};

// A UDP port taken in every family that the host has, as another program would hold it.
struct TakenPort {
    explicit TakenPort(int number) : port(number) {
        for (const auto family : {AddressFamily::kIpv4, AddressFamily::kIpv6}) {
            vyx_socket_ptr socket = vyx_socket_open_sys(family, SocketType::kDatagram);
            if (!socket) continue;  // a family that the host lacks
            if (vyx_socket_bind(socket.get(), {.family = family, .port = static_cast<uint16_t>(port)}) == 0) {
                sockets.push_back(std::move(socket));
            } else {
                whole = false;
            }
        }
    }
    int port;
    bool whole = true;
    std::vector<vyx_socket_ptr> sockets;
};

// `count` ports in a row, taken, from a range that neither the system's own choices nor the kit's drawn
// trans ports use, so that the test programs that run beside this one leave them alone.
std::vector<TakenPort> take_ports(int count) {
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
        const int first = 20000 + static_cast<int>(random() % 9000);
        std::vector<TakenPort> ports;
        while (static_cast<int>(ports.size()) < count && ports.emplace_back(first + ports.size()).whole) {
        }
        if (static_cast<int>(ports.size()) == count && ports.back().whole) return ports;
    }
    ADD_FAILURE() << "no free UDP ports";
    return {};
}

TEST_F(CloudKitTest, AResetEndsThePendingConnectsOnTheWorkerAfterItReturns) {
    cloud_->set_mode(ServerKind::kDsidx, Mode::kSilent);
    enter();
    std::vector<int> pending;
    for (int i = 0; i < 3; ++i) pending.push_back(connect_by_id());
    ASSERT_TRUE(eventually([&] { return received("dsidx", " udp ") >= 3; }));

    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> on_caller = false;
    on_event([&](const Event&) { on_caller = on_caller || std::this_thread::get_id() == caller; });
    EXPECT_EQ(vyxc_reset_sdk(), 0);
    EXPECT_EQ(all_events(), std::vector<Event>());  // none inside the call
    for (const int conn : pending) {
        EXPECT_TRUE(wait_for({conn, VYXC_EVENT_CONNECT, 0, VYXC_ERR_CONNECT_FAILED}));
        vyxc_close_conn(conn);
    }
    on_event(nullptr);
    EXPECT_FALSE(on_caller);
    EXPECT_EQ(all_events().size(), pending.size());

    // The port is open again: the device is found through it.
    cloud_->set_mode(ServerKind::kDsidx, Mode::kServing);
    log_in_relayed();
}

TEST_F(CloudKitTest, AResetThatFoundItsPortsTakenOpensThemWhenCalledAgain) {
    std::vector<TakenPort> taken = take_ports(kResetTries);
    ASSERT_FALSE(taken.empty());
    const int port = taken.front().port;
    taken.erase(taken.begin());
    enter(port);
    // The relayed connection's socket holds the port's system socket, and the next four are taken.
    const int relayed = log_in_relayed();

    EXPECT_EQ(vyxc_reset_sdk(), VYXC_ERR_CREATE_SOCKET);
    EXPECT_EQ(connect_by_id(), VYXC_ERR_NOT_READY);
    // The connection goes on over the socket it has, which the kit no longer holds.
    vyxc_dev_info_t info{};
    EXPECT_EQ(vyxc_cmd_get_dev_info(relayed, &info), 0);
    EXPECT_STREQ(info.eid, kEid.c_str());
    vyxc_cmd_free_dev_info(&info);

    taken.clear();
    EXPECT_EQ(vyxc_reset_sdk(), 0);
    log_in_relayed();
    vyxc_close_conn(relayed);
    EXPECT_EQ(events(relayed), (std::vector<Event>{{relayed, VYXC_EVENT_CONNECT, VYXC_CTYPE_RELAYED, 0}}));
}

TEST_F(CloudKitTest, AnInitStraightAfterAReleaseHasTheSameFixedPort) {
    const int port = take_ports(1).at(0).port;
    enter(port);
    const int conn = log_in_relayed();
    // What it sends from now on stays unacknowledged, so that its socket lingers when it is closed.
    cloud_->set_mode(ServerKind::kMts, Mode::kDown);
    const Bytes notify = pattern(32'768);
    EXPECT_EQ(vyxc_cmd_send_notify(conn, VYXC_CMD_USER_FIRST, notify.data(), static_cast<int>(notify.size())),
              0);
    vyxc_release_sdk();
    forget_events();

    // Both families have the port again: the device is found through the IPv4 one.
    cloud_->set_mode(ServerKind::kMts, Mode::kServing);
    enter(port);
    EXPECT_EQ(_vyxc_conn_service_trans_port(), port);
    log_in_relayed();
}

// A connection relayed over a port that a reset moved away from, or could not reopen, holds that port;
// the release waits for it as for the port in use.
TEST_F(CloudKitTest, AReleaseWaitsForThePortsThatAResetLeft) {
    for (const bool reset_fails : {false, true}) {
        SCOPED_TRACE(reset_fails ? "reset failed" : "reset moved");
        std::vector<TakenPort> taken = take_ports(kResetTries);
        ASSERT_FALSE(taken.empty());
        const int port = taken.front().port;
        taken.erase(taken.begin());
        if (!reset_fails) taken.clear();
        enter(port);
        const int conn = log_in_relayed();
        EXPECT_EQ(vyxc_reset_sdk(), reset_fails ? VYXC_ERR_CREATE_SOCKET : 0);
        EXPECT_EQ(_vyxc_conn_service_trans_port(), reset_fails ? 0 : port + 1);
        // What it sends from now on stays unacknowledged, so that its socket lingers when it is closed.
        cloud_->set_mode(ServerKind::kMts, Mode::kDown);
        const Bytes notify = pattern(32'768);
        EXPECT_EQ(
            vyxc_cmd_send_notify(conn, VYXC_CMD_USER_FIRST, notify.data(), static_cast<int>(notify.size())),
            0);
        vyxc_release_sdk();
        forget_events();
        EXPECT_TRUE(TakenPort(port).whole);
        cloud_->set_mode(ServerKind::kMts, Mode::kServing);
    }
}

TEST_F(CloudKitTest, ARequestInFlightAtReleaseIsFreed) {
    // Each round has a cloud of its own, whose records go with it before the memory is counted.
    camera_.reset();
    const struct {
        ServerKind silent;
        const char* kind;
    } cases[] = {{ServerKind::kDsidx, "dsidx"}, {ServerKind::kDms, "dms"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The first round makes what the process keeps, such as the resolver's records of the hosts.
        for (int round = 0; round < 2; ++round) {
            collect_udt_sockets();
            std::optional<LeakCheck> leaks;
            if (round == 1) leaks.emplace();
            cloud_.emplace();
            cloud_->add_device({.info = {.eid = kEid}});
            cloud_->set_online(kEid, true);
            cloud_->set_mode(c.silent, Mode::kSilent);
            enter(0, VYXC_TRANS_TCP);
            EXPECT_GE(connect_by_id(), 0);
            ASSERT_TRUE(eventually([&] { return received(c.kind, " tcp ") > 0; }));
            vyxc_release_sdk();
            forget_events();
            cloud_.reset();
        }
    }
}

TEST_F(CloudKitTest, TheConnectCallbackMayConnectAndCloseOnTheWorker) {
    cloud_->set_mode(ServerKind::kDsidx, Mode::kSilent);
    enter();
    const int pending = connect_by_id();
    ASSERT_TRUE(eventually([&] { return received("dsidx", " udp ") >= 1; }));

    // Told of the reset, the application closes the connection and connects again from the callback.
    std::atomic<int> again = -1;
    on_event([&](const Event& event) {
        if (event.conn != pending) return;
        vyxc_close_conn(event.conn);
        again = connect_by_id();
    });
    ASSERT_EQ(vyxc_reset_sdk(), 0);
    ASSERT_TRUE(eventually([&] { return again >= 0; }));
    on_event(nullptr);
    cloud_->set_mode(ServerKind::kDsidx, Mode::kServing);
    EXPECT_TRUE(wait_for({again, VYXC_EVENT_CONNECT, VYXC_CTYPE_RELAYED, 0}));
}

}  // namespace
}  // namespace vyx::test
