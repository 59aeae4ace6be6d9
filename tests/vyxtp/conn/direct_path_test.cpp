// A relayed connection moves onto a direct path. Both ends run in this process on loopback: the kit's
// connection, relayed over reliable UDP by a forwarder, and the device's, a connection of kKindEdk that
// its listener accepted. The kit punches with the process's traversal connector; the device with a
// hole-punching library of its own, since one library tells its sessions apart by number and eid alone.
// The direct path leads through a second forwarder, as through a gateway, and each forwarder may drop
// datagrams by a seeded draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "net/udt_driver.h"
#include "p2p/p2p.h"
#include "platform/socket.h"
#include "support/udp_forwarder.h"
#include "udt/hooks.h"
#include "vyxtp/conn/conn_fixture.h"
#include "vyxtp/conn/conn_internal.h"
#include "vyxtp/conn/conn_worker.h"
#include "vyxtp/conn/direct_path.h"
#include "vyxtp/conn/p2p_connor.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx::test {
namespace {

constexpr const char* kDeviceEid = "12134000001P";
constexpr uint32_t kRelayTag = 0x5eed;

// Between its one client and a server: every datagram either way may be dropped.
class Forwarder : public UdpForwarder {
public:
    Forwarder(const vyx_sock_addr_t& server, int drop_percent, uint32_t seed)
        : UdpForwarder(server, {.drop = drop_percent}, seed) {}
};

// One side's trans port: a UDP socket that reliable UDP shares, as the kit's is shared.
class TransPort {
public:
    TransPort() {
        EXPECT_EQ(vyx_socket_bind(udp_.get(), loopback(0)), 0);
        EXPECT_EQ(vyx_socket_set_nonblock(udp_.get(), false), 0);
        EXPECT_EQ(vyx_socket_getsockname(udp_.get(), address_), 0);
        keeper_ = socket();
    }
    // Reliable UDP closes the handle once its last socket on it is gone.
    ~TransPort() {
        if (vyx_socket_t* udp = udp_.release()) {
            udp->handle = kNoHandle;
            vyx_socket_close(udp);
        }
    }

    SocketHandle handle() const { return vyx_sys_socket_fd(udp_.get()); }
    const vyx_sock_addr_t& address() const { return address_; }
    // A reliable-UDP socket on the port, which keeps it only briefly after its close, as the kit's do.
    vyx_socket_ptr socket() const {
        vyx_socket_ptr socket =
            vyx_socket_open(kDriverUdt, AddressFamily::kIpv4, SocketType::kStream, handle());
        EXPECT_EQ(vyx_udt_set_linger(socket.get(), 1), 0);
        return socket;
    }

private:
    vyx_socket_ptr udp_ = vyx_socket_open(kDriverSys, AddressFamily::kIpv4, SocketType::kDatagram);
    vyx_sock_addr_t address_;
    vyx_socket_ptr keeper_;
};

class DirectPathRig;
std::atomic<DirectPathRig*> g_rig = nullptr;
// Held by the datagram hook while it uses the rig, so that the rig's network outlives each call in flight.
std::mutex g_hook_lock;

// The device's traversal connector: its own hole punching, in the role that its flag asks for.
P2pLibrary* g_device_p2p = nullptr;
std::atomic<int> g_device_role_flag = -1;
std::atomic<uint32_t> g_device_sessions = 500;

const TraversalConnector kDeviceConnector{
    .add_task =
        [](uint32_t session, std::string_view eid, vyx_p2p_connor_result_proc, const P2pTaskContext&,
           int role_flag) {
            g_device_role_flag = role_flag;
            return g_device_p2p->add_eid(session, eid, 0, role_flag ? kP2pRoleDevice : kP2pRoleClient) == 0
                       ? 0
                       : -1;
        },
    .add_task_addr =
        [](uint32_t session, std::string_view eid, SocketHandle socket, const vyx_sock_addr_t& address) {
            return g_device_p2p->add_candidate(session, eid, address, socket) == 0 ? 0 : -1;
        },
    .add_upnp_addr = [](uint32_t, std::string_view, SocketHandle, const vyx_sock_addr_t&) { return -1; },
    .new_session = [] { return ++g_device_sessions; },
};

struct Loss {
    int percent;
    uint32_t seed;
};

class DirectPathRig : public ConnTest {
public:
    // ---- What the two sides are told ----

    TransInfo kit_offer;
    TransInfo device_offer;
    std::atomic<int> kit_offers_asked = 0;
    std::mutex asked_lock;
    std::set<int> kit_offers_asked_by;  // the connections that looked for a path

    void on_device_stream(int conn, int stream) {
        device_conn_ = conn;
        device_stream_ = stream;
    }
    void on_device_data(ByteView data) {
        const std::lock_guard lock(lock_);
        commands_.emplace_back(as_text(data));
    }
    // On the reliable-UDP library's thread, which may still hand one in while the network goes.
    void on_datagram(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& from) {
        if (socket == kit_handle_) {
            vyx_p2p_connor_proc_pkg(socket, datagram, from);
        } else if (socket == device_handle_) {
            device_p2p_.recv(socket, datagram, from);
        }
    }

protected:
    // What the forwarders drop.
    virtual Loss loss() const { return {0, 1}; }

    void SetUp() override {
        use_transport(Transport::kUdt);
        ConnTest::SetUp();
        if (HasFatalFailure()) return;
        network_.emplace(loss());
        kit_handle_ = network_->kit.handle();
        device_handle_ = network_->device.handle();
        g_rig = this;
        previous_hook_ = VYX_UDT::udt_custom_data_hook.exchange(
            [](SocketHandle socket, const uint8_t* data, int length, const vyx_sock_addr_t& from, int) {
                const std::lock_guard lock(g_hook_lock);
                if (DirectPathRig* rig = g_rig)
                    rig->on_datagram(socket, ByteView(data, static_cast<size_t>(length)), from);
            });
        ASSERT_EQ(vyx_p2p_connor_init(), 0);
        g_device_p2p = &device_p2p_;
        ASSERT_EQ(device_p2p_.start([](P2pResult, uint32_t, std::string_view, const vyx_sock_addr_t*,
                                       SocketHandle, int) {}),
                  0);

        // The kit offers an address that leads nowhere, so that the device reaches it only by answering
        // through the gateway.
        kit_offer.candidates.push(nowhere_address());
        kit_offer.udp4 = network_->kit.handle();
        device_offer.candidates.push(network_->gateway.address());
        device_offer.udp4 = network_->device.handle();
        vyx_sdk_ctx(kKindAdk).trans_info_proc = [](int conn, std::string_view, TransInfo& out) {
            DirectPathRig& rig = *g_rig.load();
            ++rig.kit_offers_asked;
            {
                const std::lock_guard lock(rig.asked_lock);
                rig.kit_offers_asked_by.insert(conn);
            }
            out = rig.kit_offer;
            return 0;
        };

        vyx_conn_table_open(kKindEdk);
        vyx_sdk_ctx_t& device = vyx_sdk_ctx(kKindEdk);
        device.trans_info_proc = [](int, std::string_view, TransInfo& out) {
            out = g_rig.load()->device_offer;
            return 0;
        };
        device.connector = &kDeviceConnector;
        device.rpc_services.add(kDeviceEcho);
        listener_ = network_->device.socket();
        ASSERT_EQ(vyx_socket_listen(listener_.get(), 16), 0);
        accepting_ = std::thread([this] { accept_loop(); });
    }

    void TearDown() override {
        stop_ = true;
        if (accepting_.joinable()) accepting_.join();
        listener_.reset();
        ConnTest::TearDown();
    }

    // Both kinds' connections end before their workers stop; the device's table goes once the workers
    // have let go of its connections.
    void stop_kit() override {
        for (int kind : {kKindAdk, kKindEdk}) {
            for (int at = -1; const ConnRef conn = vyx_conn_next(kind, at);) vyx_conn_disconnect(*conn);
        }
        vyx_conn_table_close(kKindEdk);
        ConnTest::stop_kit();
        vyx_conn_join_orphaned_setup_threads();
        vyx_conn_table_clear(kKindEdk);
        vyx_sdk_ctx_t& device = vyx_sdk_ctx(kKindEdk);
        device.trans_info_proc = nullptr;
        device.connector = &kProcessConnector;
        device.rpc_services.clear();
        vyx_sdk_ctx(kKindAdk).trans_info_proc = nullptr;

        vyx_p2p_connor_uninit();
        device_p2p_.stop();
        g_device_p2p = nullptr;
        VYX_UDT::udt_custom_data_hook = previous_hook_;
        {
            const std::lock_guard lock(g_hook_lock);
            g_rig = nullptr;
        }
        network_.reset();
        std::vector<std::string>().swap(commands_);
        kit_offers_asked_by.clear();
    }

    // The kit's connection through the relay, logged in.
    int connect_relayed() {
        const ConnRef conn = vyx_conn_alloc();
        EXPECT_TRUE(conn);
        if (!conn) return -1;
        const vyx_sock_addr_t relay = network_->relay.address();
        EXPECT_EQ(
            vyx_conn_connect_udp_forward(*conn, kDeviceEid, platform::host_text(relay), relay.port, kRelayTag,
                                         kUser, kPassword, network_->kit.socket(), /*nat_allowed=*/true),
            0);
        EXPECT_TRUE(wait_for(conn->id, "event 1 0"));
        return conn->id;
    }

    int device_conn() const { return device_conn_; }
    int device_stream() const { return device_stream_; }
    std::vector<std::string> commands() {
        const std::lock_guard lock(lock_);
        return commands_;
    }
    const TransPort& kit_port() const { return network_->kit; }
    int direct_accepts() const { return direct_accepts_; }

private:
    static constexpr vyx_rpc_service_t kDeviceEcho{
        .id = kEchoService,
        .start_proc =
            [](int conn, int stream, ByteView, Buffer&) {
                g_rig.load()->on_device_stream(conn, stream);
                return 0;
            },
        .data_proc = [](int, int, ByteView data) { g_rig.load()->on_device_data(data); },
    };

    vyx_sock_addr_t nowhere_address() const { return network_->nowhere.address(); }

    void accept_loop() {
        while (!stop_) {
            vyx_sock_addr_t peer;
            vyx_socket_ptr socket = vyx_socket_accept(listener_.get(), &peer);
            if (!socket) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            EXPECT_EQ(vyx_udt_set_linger(socket.get(), 1), 0);
            if (peer == network_->relay.far_address()) {
                const ConnRef conn = vyx_conn_alloc(kKindEdk);
                ASSERT_TRUE(conn);
                ASSERT_EQ(vyx_conn_connect_accepted(*conn, kDeviceEid, std::move(socket), /*relayed=*/true),
                          0);
            } else {
                ++direct_accepts_;
                ASSERT_GE(vyx_conn_accept_direct_path(kKindEdk, std::move(socket)), 0);
            }
        }
    }

    // Made once the network layer runs.
    struct Network {
        explicit Network(const Loss& loss)
            : relay(device.address(), loss.percent, loss.seed),
              gateway(device.address(), loss.percent, loss.seed + 1) {}

        TransPort kit;
        TransPort device;
        TransPort nowhere;
        Forwarder relay;
        Forwarder gateway;
    };
    std::optional<Network> network_;
    std::atomic<SocketHandle> kit_handle_ = kNoHandle;
    std::atomic<SocketHandle> device_handle_ = kNoHandle;
    P2pLibrary device_p2p_;
    VYX_UDT::udt_custom_data_hook_t previous_hook_ = nullptr;
    vyx_socket_ptr listener_;
    std::thread accepting_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> device_conn_ = -1;
    std::atomic<int> device_stream_ = -1;
    std::atomic<int> direct_accepts_ = 0;
    std::mutex lock_;
    std::vector<std::string> commands_;
};

class DirectPathTest : public DirectPathRig, public ::testing::WithParamInterface<Loss> {
protected:
    Loss loss() const override { return GetParam(); }
};

using DirectPath = DirectPathRig;

// The numbers that came, in order, of the texts that begin with `prefix`.
std::vector<int> numbered(const std::vector<std::string>& texts, const std::string& prefix) {
    std::vector<int> numbers;
    for (const std::string& text : texts) {
        if (text.starts_with(prefix)) numbers.push_back(std::stoi(text.substr(prefix.size())));
    }
    return numbers;
}

std::vector<int> count_to(int n) {
    std::vector<int> numbers(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) numbers[static_cast<size_t>(i)] = i;
    return numbers;
}

int send_on(int kind, int conn_id, int stream, const std::string& text) {
    const ConnRef conn = vyx_conn_get(kind, conn_id);
    if (!conn) return VYXC_ERR_INVALID_HANDLE;
    return vyx_conn_send_msg(*conn, {static_cast<uint16_t>(stream), kEchoService, as_bytes(text)});
}

TEST_P(DirectPathTest, CarriesAStreamAcrossTheSwitchWithNothingLostDoubledOrReordered) {
    const int conn = connect_relayed();
    const int stream = open(conn, kEchoService);
    ASSERT_GT(stream, 0);
    ASSERT_TRUE(wait_for(conn, "start 0 "));
    ASSERT_TRUE(eventually([&] { return device_stream() == stream; }));

    // Frames one way and commands the other, from before the first attempt until well after the move.
    std::atomic<bool> switched = false;
    std::atomic<int> frames = 0;
    std::atomic<int> sent_commands = 0;
    const auto keep_sending = [&](int kind, int to, const char* prefix, std::atomic<int>& count,
                                  int pause_ms) {
        for (int after = 0; after < 400;) {
            if (send_on(kind, to, stream, prefix + std::to_string(count.load())) != 0) return;
            ++count;
            if (switched) ++after;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    };
    std::thread device_side([&] { keep_sending(kKindEdk, device_conn(), "frame ", frames, 2); });
    std::thread kit_side([&] { keep_sending(kKindAdk, conn, "command ", sent_commands, 3); });
    const bool moved = wait_for(conn, "event 4 0");
    switched = true;
    device_side.join();
    kit_side.join();
    ASSERT_TRUE(moved);
    EXPECT_THAT(event_details(), ::testing::StartsWith("ctype=0 "));

    ASSERT_TRUE(eventually(
        [&] { return numbered(calls(conn), "data frame ").size() >= static_cast<size_t>(frames); }));
    ASSERT_TRUE(eventually(
        [&] { return numbered(commands(), "command ").size() >= static_cast<size_t>(sent_commands); }));
    EXPECT_EQ(numbered(calls(conn), "data frame "), count_to(frames));
    EXPECT_EQ(numbered(commands(), "command "), count_to(sent_commands));

    const auto all = calls(conn);
    EXPECT_EQ(std::ranges::count(all, "event 4 0"), 1);
    EXPECT_EQ(std::ranges::count_if(all, [](const std::string& c) { return c.starts_with("event 3"); }), 0);
    EXPECT_EQ(direct_accepts(), 1);
    EXPECT_EQ(g_device_role_flag, 1);
    // The temporary connections of both sides have ended, and neither was ever reported.
    EXPECT_TRUE(eventually([&] {
        int kit_conns = 0;
        for (int at = -1; vyx_conn_next(kKindAdk, at);) ++kit_conns;
        return kit_conns == 1;
    }));
    for (int at = -1; const ConnRef other = vyx_conn_next(kKindAdk, at);) {
        if (other->id != conn) {
            EXPECT_THAT(calls(other->id), ::testing::IsEmpty());
        }
    }
}

std::string loss_name(const ::testing::TestParamInfo<Loss>& param) {
    return param.param.percent == 0 ? std::string("Clean") : "Lossy" + std::to_string(param.param.percent);
}

INSTANTIATE_TEST_SUITE_P(Paths, DirectPathTest, ::testing::Values(Loss{0, 1}, Loss{3, 7}), loss_name);

// With one connection to a worker, the move binds the connection to the worker that a closed
// connection left free, whose thread drives it from then on while the old one steps it no more.
TEST_F(DirectPath, MovesOntoAWorkerOfAnotherThread) {
    g_vyx_worker_instance_max_size = 1;
    std::mutex lock;
    std::map<std::string, std::set<std::thread::id>> threads;  // of each frame's data callback
    on_call([&](const Call& call) {
        if (!call.is("data frame ")) return;
        const std::lock_guard guard(lock);
        threads[call.what.substr(5)].insert(std::this_thread::get_id());
    });
    const TestDevice device;
    const int filler = log_in(device);
    const int conn = connect_relayed();
    close(filler);
    const int stream = open(conn, kEchoService);
    ASSERT_GT(stream, 0);
    ASSERT_TRUE(wait_for(conn, "start 0 "));
    ASSERT_TRUE(eventually([&] { return device_stream() == stream; }));
    ASSERT_EQ(send_on(kKindEdk, device_conn(), stream, "frame before"), 0);
    ASSERT_TRUE(wait_for(conn, "data frame before"));

    ASSERT_TRUE(wait_for(conn, "event 4 0"));
    ASSERT_EQ(send_on(kKindEdk, device_conn(), stream, "frame after"), 0);
    ASSERT_TRUE(wait_for(conn, "data frame after"));
    const std::lock_guard guard(lock);
    ASSERT_EQ(threads["frame before"].size(), 1u);
    ASSERT_EQ(threads["frame after"].size(), 1u);
    EXPECT_NE(*threads["frame before"].begin(), *threads["frame after"].begin());
}

// Only a relay over reliable UDP looks for a direct path: the relayed connection that does is the
// witness that the others had their time to.
TEST_F(DirectPath, ATcpRelayOrADirectConnectionNeverLooksForAPath) {
    const TestDevice direct_device;
    const TestDevice relay_device({.relay_framing = true});
    const int direct = log_in(direct_device);
    vyx_socket_ptr relay_socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
    ASSERT_EQ(vyx_socket_connect(relay_socket.get(), relay_device.address()), 0);
    const ConnRef tcp_relay = vyx_conn_alloc();
    ASSERT_TRUE(tcp_relay);
    tcp_relay->relay_host = "relay.test";
    ASSERT_EQ(
        vyx_conn_connect_tcp_forward(*tcp_relay, kDeviceEid, std::move(relay_socket), 77, kUser, kPassword),
        0);
    ASSERT_TRUE(wait_for(tcp_relay->id, "event 1 0"));

    const int relayed = connect_relayed();
    ASSERT_TRUE(wait_for(relayed, "event 4 0"));
    const std::lock_guard lock(asked_lock);
    EXPECT_EQ(kit_offers_asked_by, std::set<int>{relayed});
    EXPECT_THAT(calls(direct), ::testing::ElementsAre("event 1 0"));
    EXPECT_THAT(calls(tcp_relay->id), ::testing::ElementsAre("event 1 0"));
}

// A new path introduces itself for one of this side's connections, by the traversal session that the
// connection allotted and by its exact serial; and only one path at a time is taken.
TEST_F(DirectPath, APathIsTakenOnlyForTheConnectionThatAllottedItsSession) {
    const auto allotted = [](vyx_conn_t& conn) {
        conn.eid = kDeviceEid;
        TraversalOffer peer;
        TraversalOffer own;
        uint32_t session = 0;
        EXPECT_EQ(_vyx_conn_proc_nat_traversal_request(conn, 1, peer, own, session), 0);
        return session;
    };
    const ConnRef bind = vyx_conn_alloc(kKindEdk);
    const ConnRef other_temporary = vyx_conn_alloc(kKindEdk);
    ASSERT_TRUE(bind && other_temporary);
    const uint32_t session = allotted(*bind);
    other_temporary->temporary = true;
    const uint32_t temporary_session = allotted(*other_temporary);
    const auto id = static_cast<uint32_t>(bind->id);

    // In this order: the first takes the connection's one path.
    const struct {
        const char* what;
        TraversalTarget target;
        int result;
    } cases[] = {
        {"its own", {session, id, bind->serial}, 0},
        {"another serial", {session, id, bind->serial + 1}, VYXC_ERR_INVALID_HANDLE},
        {"a session not allotted", {session + 1000, id, bind->serial}, VYXC_ERR_INVALID_HANDLE},
        {"a temporary connection",
         {temporary_session, static_cast<uint32_t>(other_temporary->id), other_temporary->serial},
         VYXC_ERR_INVALID_HANDLE},
        {"a second path while the first is pending", {session, id, bind->serial}, VYXC_ERR_REPEAT_CALL},
    };
    // Not traced: the first trace of a thread would keep memory that the leak check counts.
    for (const auto& c : cases) {
        const ConnRef temporary = vyx_conn_alloc(kKindEdk);
        ASSERT_TRUE(temporary) << c.what;
        temporary->temporary = true;
        EXPECT_EQ(_vyx_conn_check_p2p_connect(*temporary, c.target), c.result) << c.what;
        EXPECT_EQ(temporary->bind_conn_id, c.result == 0 ? bind->id : -1) << c.what;
        // A temporary connection introduces one path once.
        if (c.result == 0) {
            EXPECT_EQ(_vyx_conn_check_p2p_connect(*temporary, c.target), VYXC_ERR_INVALID_HANDLE) << c.what;
        }
    }
}

}  // namespace
}  // namespace vyx::test
