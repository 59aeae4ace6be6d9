#include "client/worker/directory_update.h"

#include "answers.h"
#include "client/worker/client_worker.h"
#include "client/worker/kvr_cache.h"
#include "kernel/clock.h"
#include "net/loopback.h"

namespace vyx::test {
namespace {

using ::testing::ElementsAre;

// A request as the directory server saw it.
struct SeenRequest {
    vyx_socket_ptr socket;
    std::string text;

    Unpacked<Vyxpkvr__Adk__GetDsidxReq> body() const {
        const std::string framed = text.substr(text.find("\r\n\r\n") + 4);
        return unpack_packet<Vyxpkvr__Adk__GetDsidxReq, kKvrGetDsidxReq>(as_bytes(framed));
    }
};

// The test plays the directory server at 127.0.0.2, between the passes that drive the client. The same
// port on 127.0.0.1 and the other loopback addresses refuses.
class DirectoryUpdate : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        kvr = listening("127.0.0.2");
        port = local_address(kvr).port;
        directory_reset();
        updater = std::make_unique<DirectoryUpdater>(*serv, flag, "cn", cache);
    }

    void TearDown() override {
        updater.reset();
        directory_reset();
    }

    void use_kvrs(std::vector<const char*> hosts) {
        ASSERT_EQ(_vyxc_set_client_kvr(hosts.data(), static_cast<int>(hosts.size()), port), 0);
    }

    [[nodiscard]] bool pump_until(const std::function<bool()>& condition) {
        return eventually([&] {
            vyx_serv_run_pass(*serv, 0);
            return condition();
        });
    }

    bool kvr_is_asked() {
        bool readable = false;
        return vyx_socket_poll(kvr.get(), &readable, nullptr, 0) == 1 && readable;
    }

    // Waits for the next request and reads all of it.
    SeenRequest next_request() {
        SeenRequest request;
        EXPECT_TRUE(pump_until([&] { return kvr_is_asked(); }));
        request.socket = vyx_socket_accept(kvr.get());
        EXPECT_TRUE(pump_until([&] {
            request.text += read_available(request.socket);
            const size_t end = request.text.find("\r\n\r\n");
            return end != std::string::npos && request.text.size() >= end + 4 + 8 &&
                   request.text.size() ==
                       end + 4 + 8 + read_big_endian(as_bytes(request.text).subspan(end + 8, 4));
        }));
        return request;
    }

    // Answers, and waits until the client has taken the answer and hung up.
    void answer(const SeenRequest& request, int status, const Bytes& body) {
        const std::string text = "HTTP/1.1 " + std::to_string(status) +
                                 " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                 std::string(as_text(body));
        ASSERT_EQ(vyx_socket_send(request.socket.get(), as_bytes(text), 0), static_cast<int>(text.size()));
        ASSERT_TRUE(pump_until([&] {
            bool readable = false;
            return vyx_socket_poll(request.socket.get(), &readable, nullptr, 0) == 1 && readable;
        }));
    }

    void answer(const Vyxpkvr__Adk__GetDsidxResp& message) {
        answer(next_request(), 200, Answers::framed(message));
    }

    Vyxpkvr__Adk__GetDsidxResp& answer_naming(uint32_t region_code,
                                              std::vector<Vyxpkvr__Base__Group*> groups) {
        auto& message = make.make<Vyxpkvr__Adk__GetDsidxResp>();
        VYX_SET(message, region_code, region_code);
        message.n_all_kvr = groups.size();
        message.all_kvr = groups_.emplace_back(std::move(groups)).data();
        return message;
    }

    void give_dsidx(Vyxpkvr__Adk__GetDsidxResp& message, int first, int second) {
        std::tie(message.n_dsidx_list_1st, message.dsidx_list_1st) = make.dsidx(first, "first-", 1);
        std::tie(message.n_dsidx_list_2nd, message.dsidx_list_2nd) = make.dsidx(second, "second-", 2);
    }

    void write_cache() {
        auto table = make_region_table(2);
        ASSERT_TRUE(table);
        table->current = 1;
        table->items[0].code = 3;
        table->items[1].code = 4;
        table->items[1].ets.count = 1;
        copy_text(table->items[1].ets.items[0].host, "cached-ets");
        _vyxc_write_kvr_cache(cache, *table);
    }

    vyx_socket_ptr kvr;
    uint16_t port = 0;
    TempDir dir;
    const std::string cache = dir.path("kvr_cache");
    vyx_serv_ptr serv = vyx_serv_create(false);
    RunFlag flag;
    std::unique_ptr<DirectoryUpdater> updater;
    Answers make;
    std::deque<std::vector<Vyxpkvr__Base__Group*>> groups_;
};

TEST_F(DirectoryUpdate, FetchesTheDirectoryFromTheFirstServerThatAnswers) {
    use_kvrs({"127.0.0.1", "", "127.0.0.2"});
    updater->_vyxc_region_update_timer_proc();  // refused by the first, so the one after the gap is asked
    const SeenRequest request = next_request();
    EXPECT_THAT(request.text, ::testing::StartsWith("POST /get_dsidx HTTP/1.1\r\nHost: 127.0.0.2\r\n"));
    const auto body = request.body();
    ASSERT_TRUE(body);
    EXPECT_STREQ(body->country_code, "cn");
    EXPECT_TRUE(body->has_msg_id && body->msg_id <= 0xFFFF);

    auto& message =
        answer_naming(7, {make.group(9, {{"127.0.0.2", port}}),
                          make.group(7, {{"a.example", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}})});
    message.region_name = make.text("north");
    VYX_SET(message, isp_code, 3u);
    VYX_SET(message, update_dsidx_interval, 60u);
    give_dsidx(message, 5, 1);
    std::tie(message.n_all_ets, message.all_ets) = make.ets({"ets.example"});
    answer(request, 200, Answers::framed(message));
    ASSERT_TRUE(_vyxc_directory_known());

    EXPECT_STREQ(_vyxc_client_worker_region_name(), "north");
    EXPECT_EQ(_vyxc_get_local_isp_code(), 3u);
    EXPECT_EQ(_vyxc_get_local_region_code(), 7u);
    EXPECT_EQ(updater->refresh_period_ms(), 60'000u);
    std::array<uint16_t, 8> codes;
    EXPECT_THAT(std::span(codes).first(_vyxc_get_region_code_list(codes)), ElementsAre(9, 7));
    EXPECT_EQ(_vyxc_get_region_ets_list(0).items[0].host_text(), "ets.example");
    vyx_server_list_t first, second;
    _vyxc_get_region_dsidx_lists(7, first, second);
    ASSERT_EQ(first.count, 4);
    EXPECT_EQ(first.items[3].name_text(), "first-3");
    EXPECT_EQ(first.items[3].host_text(), "10.0.1.3");
    EXPECT_EQ(first.items[3].port, 7003u);
    EXPECT_EQ(first.items[3].second_port, 8003u);
    EXPECT_EQ(second.count, 1);
    EXPECT_EQ(_vyxc_get_region_kvr_entry(0)->host_text(), "a.example");

    // Saved before the region's own servers were filled in.
    const auto saved = _vyxc_read_kvr_cache(cache);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->count, 2);
    EXPECT_EQ(saved->current, 1);
    EXPECT_EQ(saved->items[1].kvr.count, 4);
    EXPECT_FALSE(saved->items[1].has_dsidx());
}

TEST_F(DirectoryUpdate, ComesBackFromItsCacheWhenNoServerAnswers) {
    const std::vector<std::vector<const char*>> tables = {
        {"127.0.0.1"},
        {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.size());
        directory_reset();
        updater = std::make_unique<DirectoryUpdater>(*serv, flag, "", cache);
        write_cache();
        use_kvrs(table);
        updater->_vyxc_region_update_timer_proc();
        ASSERT_TRUE(pump_until([] { return _vyxc_directory_known(); }));
        EXPECT_EQ(_vyxc_get_region_ets_list(0).items[0].host_text(), "cached-ets");
        EXPECT_EQ(_vyxc_get_region_ets_list(3).count, 0);
    }
}

TEST_F(DirectoryUpdate, AnAnswerWithoutRegionsIsAFailureAndLeavesTheCacheAlone) {
    write_cache();
    const std::string before = read_file(cache);
    use_kvrs({"127.0.0.2"});
    updater->_vyxc_region_update_timer_proc();
    answer(answer_naming(7, {}));
    ASSERT_TRUE(pump_until([] { return _vyxc_directory_known(); }));  // from the cache
    EXPECT_EQ(_vyxc_get_region_ets_list(0).items[0].host_text(), "cached-ets");
    EXPECT_EQ(read_file(cache), before);
}

TEST_F(DirectoryUpdate, KeepsToItsIntervals) {
    constexpr int64_t kMarginMs = 1000;
    use_kvrs({"127.0.0.2"});
    updater->_vyxc_region_update_timer_proc();
    answer(next_request(), 500, {});
    EXPECT_FALSE(_vyxc_directory_known());  // and there is no cache

    // The first query is tried again 15 s after the last try. Real time passes too, so the test stops
    // short of that by a margin that it never uses up.
    vyx_clock_shift(kRegionRetryMs - kMarginMs);
    updater->_vyxc_region_update_timer_proc();
    EXPECT_FALSE(kvr_is_asked());
    vyx_clock_shift(kMarginMs);
    updater->_vyxc_region_update_timer_proc();
    // An answer without our region: the first region becomes current, with no dsidx servers yet.
    auto& message = answer_naming(5, {make.group(9, {{"127.0.0.2", port}})});
    VYX_SET(message, update_dsidx_interval, 59u);
    answer(message);
    ASSERT_TRUE(_vyxc_directory_known());
    EXPECT_EQ(updater->refresh_period_ms(), kDefaultRefreshPeriodMs);

    // The refresh is due at once; its region fails, and being current it is asked again after 15 s.
    updater->_vyxc_region_update_timer_proc();
    answer(next_request(), 500, {});
    vyx_clock_shift(kRegionRetryMs - kMarginMs);
    updater->_vyxc_region_update_timer_proc();
    EXPECT_FALSE(kvr_is_asked());
    vyx_clock_shift(kMarginMs);
    updater->_vyxc_region_update_timer_proc();
    auto& filled = answer_naming(9, {});
    give_dsidx(filled, 1, 0);
    answer(filled);
    vyx_server_list_t first, second;
    _vyxc_get_region_dsidx_lists(0, first, second);
    EXPECT_EQ(first.count, 1);

    // With dsidx servers it waits for the refresh.
    vyx_clock_shift(kRegionRetryMs);
    updater->_vyxc_region_update_timer_proc();
    EXPECT_FALSE(kvr_is_asked());
    vyx_clock_shift(kDefaultRefreshPeriodMs - kRegionRetryMs);
    updater->_vyxc_region_update_timer_proc();
    EXPECT_TRUE(next_request().body());
}

TEST_F(DirectoryUpdate, AStoppedUpdaterHangsUpOnItsRequests) {
    use_kvrs({"127.0.0.2"});
    updater->_vyxc_region_update_timer_proc();
    const SeenRequest request = next_request();
    updater.reset();
    wait_readable(request.socket);
    EXPECT_EQ(read_available(request.socket), "");
}

}  // namespace
}  // namespace vyx::test
