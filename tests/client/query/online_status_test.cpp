#include <future>
#include <set>

#include "client/query/query.h"
#include "kernel/clock.h"
#include "query_fixture.h"

namespace vyx::test {
namespace {

using Request = Vyxpdsidx__Adk__GetDevStatusReq;
using Answer = Vyxpdsidx__Adk__GetDevStatusResp;

Bytes status_answer(uint32_t msg_id, int code, const std::vector<std::string>& online) {
    std::vector<char*> texts;
    for (const std::string& eid : online) texts.push_back(const_cast<char*>(eid.c_str()));
    auto answer = make_message<Answer>();
    VYX_SET(answer, msg_id, msg_id);
    VYX_SET(answer, code, static_cast<Vyxpdsidx__Base__RespCode>(code));
    answer.n_uoid_eid_list = texts.size();
    answer.uoid_eid_list = texts.data();
    return packet_of(answer, kDsidxGetDevStatusResp);
}

// Lists as online those of the request's ids that it knows.
Handler dsidx_knowing(std::set<std::string> online, int code = 0) {
    return [=](const Bytes& packet) -> Reply {
        const auto request = unpack_packet<Request, kDsidxGetDevStatusReq>(packet);
        if (!request) return {};
        std::vector<std::string> listed;
        for (size_t i = 0; i < request->n_uoid_eid_list; ++i) {
            if (online.contains(request->uoid_eid_list[i])) listed.push_back(request->uoid_eid_list[i]);
        }
        return {status_answer(request->msg_id, code, listed)};
    };
}

Reply silent(const Bytes&) {
    return {};
}

struct Result {
    int online;
    vyxc_dev_online_status_t status{};
    ~Result() { _vyxc_free_dev_online_status(&status); }
};

using Query = int (*)(int, const char* const*, vyxc_dev_online_status_t*);

std::unique_ptr<Result> query(Query variant, const std::vector<std::string>& eids) {
    std::vector<const char*> texts;
    for (const std::string& eid : eids) texts.push_back(eid.c_str());
    auto result = std::make_unique<Result>();
    result->online = variant(static_cast<int>(texts.size()), texts.data(), &result->status);
    return result;
}

// Runs the query while moving the clock on until `enough`, so that a wait for a silent server ends without
// its real time. Each step is less than a wait, so that one step taken just as `enough` comes true ends none.
std::unique_ptr<Result> query_in_haste(Query variant, const std::vector<std::string>& eids,
                                       const std::function<bool()>& enough) {
    auto running = std::async(std::launch::async, [&] { return query(variant, eids); });
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (!enough()) vyx_clock_shift(6'000);
    }
    return running.get();
}

std::vector<int> flags(const Result& result) {
    std::vector<int> online;
    for (int i = 0; i < result.status.count; ++i) online.push_back(result.status.items[i].online);
    return online;
}

TEST_F(QueryTest, StatusOverUdpHearsOnlyTheServersItAsked) {
    if (!vyx::test::loopback_senders_are_told_apart())
        GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";

    LeakCheck leaks;
    const std::string a1 = device_id(100, 1), a2 = device_id(100, 2), n1 = device_id(0, 3);
    std::atomic<bool> forged = false;
    FakeUdpServer refusing("127.0.0.1", dsidx_knowing({a2}, 1));  // its code says it failed
    FakeUdpServer mute("127.0.0.2", silent);
    FakeUdpServer good("127.0.0.3", [&](const Bytes& packet) {
        EXPECT_TRUE(eventually([&] { return forged.load(); }));
        return dsidx_knowing({a1, n1})(packet);
    });
    const auto directory = set_directory({{100,
                                           {},
                                           {{"127.0.0.1", 0, refusing.port()}, {"127.0.0.2", 0, mute.port()}},
                                           {{"127.0.0.3", 0, good.port()}}}},
                                         0);

    // Someone who knows the ids and guesses msg_id 1 says that all are online, before the real answer.
    std::thread forger([&] {
        ASSERT_TRUE(eventually([&] { return good.request_count() == 1; }));
        const vyx_socket_ptr socket = bound(SocketType::kDatagram);
        vyx_socket_sendto(socket.get(), status_answer(1, 0, {a1, a2, n1}), good.last_client(), 0);
        forged = true;
    });
    const auto result = query(_vyxc_get_dev_online_status_udp, {a1, a2, a1, n1});
    forger.join();
    EXPECT_EQ(result->online, 2);
    EXPECT_EQ(flags(*result), (std::vector{1, 0, 1, 1}));
    EXPECT_STREQ(result->status.items[1].eid, a2.c_str());

    // Two of the first list and one of the second, each the same request.
    const Bytes request =
        hex("01030201 0000003A  0801" + id_field(a1) + id_field(a2) + id_field(a1) + id_field(n1));
    for (const FakeUdpServer* server : {&refusing, &mute, &good}) {
        // Sent before the query returned, though perhaps not yet read.
        ASSERT_TRUE(eventually([&] { return server->request_count() == 1; }));
        EXPECT_EQ(to_hex(server->requests()[0]), to_hex(request));
    }
}

// With a dead server in each region, the live one answers for it. The first region's answer, of 200 ids,
// takes more than 2048 bytes.
template <class Server>
void answers_many_ids_with_one_server_dead(Query variant, bool tcp) {
    LeakCheck leaks;
    std::vector<std::string> eids;
    std::set<std::string> online;
    const uint16_t codes[] = {100, 200, 300};
    for (uint32_t serial = 1; serial <= 300; ++serial) {
        eids.push_back(device_id(codes[serial <= 200 ? 0 : 1 + serial % 2], serial));
        if (serial <= 200 || serial % 4 == 0) online.insert(eids.back());
    }
    const vyx_socket_ptr dead = bound(tcp ? SocketType::kStream : SocketType::kDatagram, "127.0.0.9");
    const uint32_t dead_port = local_address(dead).port;
    std::vector<std::unique_ptr<Server>> live;
    std::vector<RegionSpec> regions;
    for (int i = 0; i < 3; ++i) {
        const std::string host = "127.0.0." + std::to_string(i + 1);
        live.push_back(std::make_unique<Server>(host, dsidx_knowing(online)));
        const uint32_t port = live.back()->port();
        regions.push_back({codes[i], {}, {{"127.0.0.9", dead_port, dead_port}, {host, port, port}}, {}});
    }
    const auto directory = set_directory(regions, 1);
    const auto result = query(variant, eids);
    EXPECT_EQ(result->online, 225);
    const std::vector<int> got = flags(*result);
    for (size_t i = 0; i < eids.size(); ++i) EXPECT_EQ(got[i], online.contains(eids[i]) ? 1 : 0) << i;
    for (const auto& server : live) EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(QueryTest, StatusOverUdpAnswersManyIdsWithOneServerDead) {
    if (!vyx::test::loopback_senders_are_told_apart())
        GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";

    answers_many_ids_with_one_server_dead<FakeUdpServer>(_vyxc_get_dev_online_status_udp, false);
}

TEST_F(QueryTest, StatusOverTcpAnswersManyIdsWithOneServerDead) {
    answers_many_ids_with_one_server_dead<FakeTcpServer>(_vyxc_get_dev_online_status_tcp, true);
}

// Two servers for each of more regions than one event service holds connections: every request is still
// made, in both passes.
TEST_F(QueryTest, StatusOverTcpAsksEveryServerWhenTheyAreMoreThanItCanAskAtOnce) {
    LeakCheck leaks;
    constexpr int kRegions = 70;
    std::vector<std::string> eids;
    for (int i = 0; i < kRegions; ++i)
        eids.push_back(device_id(static_cast<uint16_t>(100 + i), static_cast<uint32_t>(i + 1)));
    const std::set<std::string> online(eids.begin(), eids.end());
    eids.push_back(device_id(0, 999));  // listed nowhere: every other region is asked for it
    FakeTcpServer first("127.0.0.1", dsidx_knowing(online)), second("127.0.0.2", dsidx_knowing(online));
    std::vector<RegionSpec> regions;
    for (int i = 0; i < 2 * kRegions; ++i) {
        regions.push_back({static_cast<uint32_t>(100 + i),
                           {},
                           {{"127.0.0.1", first.port(), 0}, {"127.0.0.2", second.port(), 0}},
                           {}});
    }
    const auto directory = set_directory(regions, 0);

    const auto result = query(_vyxc_get_dev_online_status_tcp, eids);
    EXPECT_EQ(result->online, kRegions);
    EXPECT_EQ(flags(*result), [&] {
        std::vector<int> expected(kRegions, 1);
        expected.push_back(0);
        return expected;
    }());
    // Requests 1 to 70 for the regions' groups, then 71 to 140 for the other regions. The first answer
    // ends a request, so its other server may not have heard it.
    std::set<uint32_t> msg_ids;
    for (const FakeTcpServer* server : {&first, &second}) {
        for (const Bytes& packet : server->requests()) {
            const auto request = unpack_packet<Request, kDsidxGetDevStatusReq>(packet);
            ASSERT_TRUE(request);
            msg_ids.insert(request->msg_id);
        }
    }
    ASSERT_EQ(msg_ids.size(), 2u * kRegions);
    EXPECT_EQ(*msg_ids.begin(), 1u);
    EXPECT_EQ(*msg_ids.rbegin(), 2u * kRegions);
}

// An answer that says the server failed, or that does not decode, counts against that server alone: the
// other server of the request is still waited for.
TEST_F(QueryTest, StatusCountsAFailedAnswerAgainstItsServerAlone) {
    const std::string a1 = device_id(100, 1);
    const Handler error_coded = dsidx_knowing({a1}, 1);
    const Handler undecodable = [](const Bytes&) { return Reply{hex("01030202 00000002 FFFF")}; };
    for (const bool tcp : {false, true}) {
        if (!tcp && !vyx::test::loopback_senders_are_told_apart()) continue;
        for (const auto& [what, failing] :
             {std::pair{"error-coded", error_coded}, {"undecodable", undecodable}}) {
            SCOPED_TRACE(std::string(tcp ? "tcp, " : "udp, ") + what);
            const auto make = [&](const char* host, Handler handler) -> std::unique_ptr<FakeServer> {
                if (tcp) return std::make_unique<FakeTcpServer>(host, std::move(handler));
                return std::make_unique<FakeUdpServer>(host, std::move(handler));
            };
            const std::unique_ptr<FakeServer> bad = make("127.0.0.1", failing);
            // Answers once the failed answer has been taken in.
            const std::unique_ptr<FakeServer> good = make("127.0.0.2", [&](const Bytes& packet) {
                EXPECT_TRUE(eventually([&] { return bad->served_count() == 1; }));
                return dsidx_knowing({a1})(packet);
            });
            const auto directory = set_directory(
                {{100,
                  {},
                  {{"127.0.0.1", bad->port(), bad->port()}, {"127.0.0.2", good->port(), good->port()}},
                  {}}},
                0);
            const auto result =
                query(tcp ? _vyxc_get_dev_online_status_tcp : _vyxc_get_dev_online_status_udp, {a1});
            EXPECT_EQ(result->online, 1);
            EXPECT_EQ(flags(*result), std::vector{1});
        }
    }
}

TEST_F(QueryTest, StatusAsksOtherRegionsForIdsWithoutRegion) {
    if (!vyx::test::loopback_senders_are_told_apart())
        GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";

    const std::string n1 = device_id(0, 1), n2 = device_id(0, 2), b1 = device_id(200, 3);
    for (const auto& [variant, tcp] : {std::pair{Query{_vyxc_get_dev_online_status_udp}, false},
                                       std::pair{Query{_vyxc_get_dev_online_status_tcp}, true}}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        std::unique_ptr<FakeServer> a, b, c;
        const auto make = [&](const char* host, Handler handler) -> std::unique_ptr<FakeServer> {
            if (tcp) return std::make_unique<FakeTcpServer>(host, std::move(handler));
            return std::make_unique<FakeUdpServer>(host, std::move(handler));
        };
        a = make("127.0.0.1", dsidx_knowing({}));
        b = make("127.0.0.2", silent);
        c = make("127.0.0.3", dsidx_knowing({n1}));
        const auto spec = [&](const std::unique_ptr<FakeServer>& server, const char* host) {
            return std::vector<ServerSpec>{{host, server->port(), server->port()}};
        };
        const auto directory = set_directory({{100, {}, spec(a, "127.0.0.1"), {}},
                                              {200, {}, spec(b, "127.0.0.2"), {}},
                                              {300, {}, spec(c, "127.0.0.3"), {}}},
                                             0);

        // The current region first, with request index 2 after group 1; then region 300 with index 3.
        // Over UDP the silent server is waited for; over TCP it hangs up.
        const auto result =
            tcp ? query(variant, {n1, b1, n2})
                : query_in_haste(variant, {n1, b1, n2}, [&] { return c->request_count() > 0; });
        EXPECT_EQ(result->online, 1);
        EXPECT_EQ(flags(*result), (std::vector{1, 0, 0}));
        ASSERT_EQ(a->request_count(), 1u);
        EXPECT_EQ(to_hex(a->requests()[0]),
                  to_hex(hex("01030201 0000001E 0802" + id_field(n1) + id_field(n2))));
        ASSERT_EQ(c->request_count(), 1u);
        EXPECT_EQ(to_hex(c->requests()[0]),
                  to_hex(hex("01030201 0000001E 0803" + id_field(n1) + id_field(n2))));
        EXPECT_TRUE(eventually([&] { return b->request_count() == 1; }));  // its group's request only
    }
}

TEST_F(QueryTest, StatusOverUdpLeavesAnIpv6ServerToTheOthers) {
    const std::string a1 = device_id(100, 1);
    FakeUdpServer dsidx("127.0.0.1", dsidx_knowing({a1}));
    const auto directory = set_directory({{100, {}, {{"::1", 0, 9}, {"127.0.0.1", 0, dsidx.port()}}, {}}}, 0);
    EXPECT_EQ(query(_vyxc_get_dev_online_status_udp, {a1})->online, 1);
}

TEST_F(QueryTest, StatusFailsWithAnEmptyResult) {
    const std::string a1 = device_id(100, 1);
    FakeUdpServer dsidx("127.0.0.1", dsidx_knowing({a1}));
    const auto directory = set_directory({{100, {}, {{"127.0.0.1", 0, dsidx.port()}}, {}}}, 0);
    const char* valid[] = {a1.c_str()};
    const char* one_bad[] = {a1.c_str(), "ABC"};
    const char* null_id[] = {nullptr};
    for (const Query variant : {_vyxc_get_dev_online_status_udp, _vyxc_get_dev_online_status_tcp}) {
        for (const auto& [count, eids, expected] :
             {std::tuple{0, valid, VYXC_ERR_INVALID_PARAM},
              std::tuple{1, static_cast<const char**>(nullptr), VYXC_ERR_INVALID_PARAM},
              std::tuple{2, one_bad, VYXC_ERR_INVALID_EID}, std::tuple{1, null_id, VYXC_ERR_INVALID_EID}}) {
            vyxc_dev_online_status_t out{3, reinterpret_cast<vyxc_dev_online_status_item_t*>(&out)};
            EXPECT_EQ(variant(count, eids, &out), expected);
            EXPECT_EQ(out.count, 0);
            EXPECT_EQ(out.items, nullptr);
            _vyxc_free_dev_online_status(&out);
        }
        EXPECT_EQ(variant(1, valid, nullptr), VYXC_ERR_INVALID_PARAM);
    }
    EXPECT_EQ(dsidx.request_count(), 0u);
    _vyxc_free_dev_online_status(nullptr);
}

}  // namespace
}  // namespace vyx::test
