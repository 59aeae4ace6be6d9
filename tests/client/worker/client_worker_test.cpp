#include "client/worker/client_worker.h"

#include "answers.h"
#include "client/worker/kvr_table.h"
#include "kernel/clock.h"
#include "kernel/config.h"
#include "kernel/error.h"
#include "net/loopback.h"

namespace vyx::test {
namespace {

std::atomic<int> g_ticks = 0;
std::atomic<int> g_slot_order = 0;

class ClientWorker : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        vyx_config_set_path_for_test("");
        g_ticks = 0;
    }
    void TearDown() override { _vyxc_client_worker_stop(); }

    TempDir dir;
};

TEST_F(ClientWorker, StopsSafelyAtAnyTime) {
    _vyxc_client_worker_stop();
    _vyxc_client_worker_stop();
    EXPECT_EQ(_vyxc_client_worker_start(std::string(4095, 'd').c_str(), nullptr), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(_vyxc_client_worker_serv(), nullptr);

    EXPECT_EQ(_vyxc_client_worker_start(nullptr, nullptr), 0);
    EXPECT_NE(_vyxc_client_worker_serv(), nullptr);
    EXPECT_EQ(_vyxc_client_worker_region_name(), nullptr);
    _vyxc_client_worker_stop();
    _vyxc_client_worker_stop();
    EXPECT_EQ(_vyxc_client_worker_serv(), nullptr);
}

TEST_F(ClientWorker, CallsItsTickSlotsInOrderUntilTheyAreCleared) {
    ASSERT_EQ(_vyxc_client_worker_start((dir.path() + "\\sub").c_str(), "cn"), 0);
    _vyxc_client_worker_set_tick_proc(kTickSlotLiveTimeouts, [] {
        EXPECT_EQ(g_slot_order.exchange(0), 1);
        ++g_ticks;
    });
    _vyxc_client_worker_set_tick_proc(kTickSlotConnService, [] { g_slot_order = 1; });
    ASSERT_TRUE(eventually([] { return g_ticks >= 3; }));

    // Once it has returned, the proc is not running and never runs again.
    _vyxc_client_worker_set_tick_proc(kTickSlotLiveTimeouts, nullptr);
    const int ticks = g_ticks;
    _vyxc_client_worker_set_tick_proc(kTickSlotConnService, [] { g_slot_order = 2; });
    ASSERT_TRUE(eventually([] { return g_slot_order == 2; }));
    EXPECT_EQ(g_ticks, ticks);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("sub")));  // made, with '\\' read as '/'

    // A later start begins with empty slots.
    _vyxc_client_worker_stop();
    ASSERT_EQ(_vyxc_client_worker_start(dir.path().c_str(), nullptr), 0);
    g_slot_order = 0;
    _vyxc_client_worker_set_tick_proc(kTickSlotLanSearch, [] { ++g_ticks; });
    ASSERT_TRUE(eventually([&] { return g_ticks > ticks; }));
    EXPECT_EQ(g_slot_order, 0);
}

TEST_F(ClientWorker, FetchesTheDirectoryOnItsThreadFromTheConfiguredServer) {
    const vyx_socket_ptr kvr = listening("127.0.0.2");
    const uint16_t port = local_address(kvr).port;
    const char* hosts[] = {"", "127.0.0.1"};  // the second refuses: the configured first is asked
    ASSERT_EQ(_vyxc_set_client_kvr(hosts, 2, port), 0);
    write_file(dir.path("vyxoral.ini"), "[adk]\nkvr_addr = 127.0.0.2\n");
    vyx_config_set_path_for_test(dir.path("vyxoral.ini"));

    ASSERT_EQ(_vyxc_client_worker_start(dir.path().c_str(), "de"), 0);
    EXPECT_EQ(vyx_client_kvr_table()[0].host_text(), "127.0.0.2");
    const vyx_socket_ptr request = accept_next(kvr);
    std::string text;
    ASSERT_TRUE(
        eventually([&] { return (text += read_available(request)).find("de") != std::string::npos; }));

    Answers make;
    auto& answer = make.make<Vyxpkvr__Adk__GetDsidxResp>();
    VYX_SET(answer, region_code, 4u);
    Vyxpkvr__Base__Group* groups[] = {make.group(4, {{"127.0.0.2", port}})};
    answer.n_all_kvr = 1;
    answer.all_kvr = groups;
    answer.region_name = make.text("south");
    const Bytes body = Answers::framed(answer);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + std::string(as_text(body));
    ASSERT_EQ(vyx_socket_send(request.get(), as_bytes(reply), 0), static_cast<int>(reply.size()));
    ASSERT_TRUE(eventually([] { return _vyxc_directory_known(); }));
    EXPECT_STREQ(_vyxc_client_worker_region_name(), "south");
    EXPECT_EQ(read_file(dir.path("kvr_cache")).size(), 12u + 5624);

    _vyxc_client_worker_stop();
    EXPECT_FALSE(_vyxc_directory_known());
}

}  // namespace
}  // namespace vyx::test
