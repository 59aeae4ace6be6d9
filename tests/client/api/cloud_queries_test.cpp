// The device queries and the statistics upload against the simulator's cloud, reached through its
// directory servers as an application reaches the real one.

#include "client/api/kit_fixture.h"
#include "eid/eid.h"
#include "pub/settings.h"
#include "sim/cloud/cloud.h"
#include "vyxtp/conn/conn_statistics.h"
#include "wire/message.h"

namespace vyx::test {
namespace {

using sim::ServerKind;

TEST_F(KitTest, QueriesAndStatisticsReachTheSimulatedCloud) {
    if (!vyx::test::loopback_senders_are_told_apart())
        GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";

    sim::Cloud cloud;
    use_cloud(cloud);

    // 300 devices over both regions, every third one offline.
    std::vector<std::string> eids;
    std::vector<int> online;
    for (uint32_t serial = 1; serial <= 300; ++serial) {
        sim::CloudDevice device;
        device.region = serial % 2 == 0 ? 65 : 66;
        device.info.eid = eid_encode(100, device.region, serial);
        device.info.name = "cam" + std::to_string(serial);
        cloud.add_device(device);
        cloud.set_online(device.info.eid, serial % 3 != 0);
        eids.push_back(device.info.eid);
        online.push_back(serial % 3 != 0 ? 1 : 0);
    }
    std::vector<const char*> ids;
    for (const std::string& eid : eids) ids.push_back(eid.c_str());
    // One dead server in each region's first list.
    cloud.set_mode(ServerKind::kDsidx, 65, 0, sim::Mode::kDown);
    cloud.set_mode(ServerKind::kDsidx, 66, 1, sim::Mode::kDown);
    cloud.set_mode(ServerKind::kEts, 65, 0, sim::Mode::kDown);

    init();
    ASSERT_TRUE(eventually(both_regions_known));
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "tcp" : "udp");
        g_udp_blocked = blocked;
        vyxc_dev_online_status_t status{};
        EXPECT_EQ(vyxc_get_dev_online_status(300, ids.data(), &status), 200);
        ASSERT_EQ(status.count, 300);
        for (int i = 0; i < 300; ++i) EXPECT_EQ(status.items[i].online, online[i]) << i;
        vyxc_free_dev_online_status(&status);
    }

    vyxc_dev_info_list_t info{};
    EXPECT_EQ(vyxc_get_dev_info(300, ids.data(), &info), 300);
    ASSERT_EQ(info.count, 300);
    EXPECT_STREQ(info.list[41].name, "cam42");
    EXPECT_STREQ(info.list[41].property, "simulated");
    vyxc_free_dev_info(&info);

    // The statistics go to an ets of the client's own region once the application has described itself.
    const Bytes record = hex("0A0C'" + eids[0] + "'");
    vyx_conn_statistics_write_back(std::vector<ByteView>{ByteView(record)});
    const vyxc_client_info_t client = {.app_type = 3, .app_name = "viewer"};
    ASSERT_EQ(vyxc_set_client_info(&client), 0);
    ASSERT_TRUE(eventually([&] { return cloud.statistics().size() == 1; }));
    const auto statistics = unpack<Vyxpadk__Base__ClientStatistics>(cloud.statistics()[0]);
    ASSERT_TRUE(statistics);
    EXPECT_STREQ(statistics->app_name, "viewer");
    ASSERT_EQ(statistics->n_conn_info, 1u);
    EXPECT_EQ(statistics->conn_info[0]->edk_eid, eids[0]);
    g_udp_blocked = false;
}

}  // namespace
}  // namespace vyx::test
