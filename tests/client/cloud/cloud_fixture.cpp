#include "client/cloud/cloud_fixture.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/api/connections.h"
#include "client/cloud/conn_service.h"
#include "client/worker/client_worker.h"
#include "eid/eid.h"
#include "kernel/clock.h"
#include "kernel/config.h"
#include "kernel/log.h"
#include "net/loopback.h"
#include "net/resolver.h"
#include "pub/settings.h"
#include "support/network.h"
#include "udt/api.h"
#include "vyxtp/conn/conn_statistics.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx::test {

uint16_t region_of(const std::string& eid) {
    EidRecord record{};
    EXPECT_EQ(eid_parse(&record, eid.c_str()), EidCode::valid);
    return static_cast<uint16_t>(record.region_code);
}

void fill_dsidx(vyx_region_t& region, uint16_t code, const char* name, const char* host, uint16_t udp,
                uint16_t tcp) {
    region.code = code;
    region.dsidx_1st.count = 1;
    copy_text(region.dsidx_1st.items[0].name, name);
    copy_text(region.dsidx_1st.items[0].host, host);
    region.dsidx_1st.items[0].port = tcp;
    region.dsidx_1st.items[0].second_port = udp;
}

std::vector<Unpacked<Vyxpadk__Base__ConnStatistics>> records_in(ByteView stored) {
    Bytes bytes;
    for (uint8_t byte : stored) {
        if (byte == '\n' && !bytes.empty()) bytes.pop_back();
        bytes.push_back(byte);
    }
    std::vector<Unpacked<Vyxpadk__Base__ConnStatistics>> records;
    for (ByteReader in(bytes); in.remaining() > 0;) {
        if (in.be32() != 0x00080000u) break;
        const auto body = in.length_prefixed();
        if (!body) break;
        records.push_back(unpack<Vyxpadk__Base__ConnStatistics>(*body));
    }
    return records;
}

std::string address_text(const Vyxp__Base__Address* address) {
    if (!address) return "";
    if (address->addr_case == VYXP__BASE__ADDRESS__ADDR_HOSTNAME && address->hostname)
        return address->hostname;
    return "?";
}

void CloudTest::SetUp() {
    // The fake cloud's servers sit on four loopback hosts, and the kit checks who answers.
    if (!vyx::test::loopback_senders_are_told_apart())
        GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";
    // The reliable-UDP library's records of the loopback peers, the device's and the relay's, are made
    // before the leak check starts.
    use_transport(Transport::kUdt);
    ASSERT_EQ(hold_network(), 0);
    remember_udt_peer("127.0.0.3");
    if (HasFatalFailure()) return;
    // So are the resolver's records of the cloud's host names, which it keeps.
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.5"}) {
        vyx_sock_addr_t resolved;
        ASSERT_EQ(vyx_resol_get_addr(resolved, host, 1, 5000), 0);
    }
    ConnTest::SetUp();
    if (HasFatalFailure()) return;
    udt_sockets_ = UDT::socketCount();
    vyx_config_set_path_for_test("");
    vyx_sdk_ctx(kKindAdk).encrypt_type_proc = _vyxc_conn_service_get_dev_encrypt_type;
    ASSERT_EQ(_vyxc_client_worker_start(dir.path().c_str(), nullptr), 0);
    ASSERT_EQ(vyx_conn_statistics_init(dir.path()), 0);
    ASSERT_EQ(_vyxc_conn_service_start(0), 0);
}

void CloudTest::TearDown() {
    _vyxc_conn_service_stop();
    _vyxc_client_worker_stop();
    vyx_conn_statistics_uninit();
    g_vyx_trans_mode = kTransUdp;
    g_udp_blocked = false;
    // The library's collector frees the sockets of the relays and LAN paths once they have rested. A
    // socket whose peer went with the test's relay, its last data unacknowledged, goes only once it
    // has found the peer dead, some 50 s on; the kit's clock is moved on for that.
    EXPECT_TRUE(eventually([&] {
        if (UDT::socketCount() <= udt_sockets_) return true;
        vyx_clock_shift(100);
        return false;
    }));
    ConnTest::TearDown();
}

void CloudTest::use_cloud(const FakeCloud& cloud, uint16_t code) {
    auto table = make_region_table(1);
    ASSERT_TRUE(table);
    fill_dsidx(table->items[0], code, "DSIDX1", "127.0.0.1", cloud.dsidx_udp_port(), cloud.dsidx_tcp_port());
    table->current = 0;
    DirectoryAccess().replace(std::move(*table));
}

int CloudTest::connect_by_id(const char* eid, int flags) {
    return vyx_connect_by_quelbrix(eid, kUser, kPassword, 0, flags);
}

bool CloudTest::with_time(const std::function<bool()>& condition, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        if (eventually_briefly(condition)) return true;
        vyx_clock_shift(1000);
    }
    return condition();
}

bool CloudTest::eventually_briefly(const std::function<bool()>& condition) {
    for (int i = 0; i < 20; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<Unpacked<Vyxpadk__Base__ConnStatistics>> CloudTest::written() const {
    const std::string path = dir.path("client_statistics");
    if (!std::filesystem::exists(path)) return {};
    return records_in(as_bytes(read_file(path)));
}

}  // namespace vyx::test
