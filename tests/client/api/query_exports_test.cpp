// The device queries through the header: what they give before the kit knows the cloud.

#include "client/api/kit_fixture.h"
#include "client/query/fake_servers.h"
#include "eid/eid.h"
#include "vyxtp/conn/conn_statistics.h"

namespace vyx::test {
namespace {

TEST_F(KitTest, DeviceQueriesNeedTheKitAndItsDirectory) {
    const std::string id = eid_encode(100, 200, 1);
    const char* ids[] = {id.c_str()};
    vyxc_dev_info_list_t info{3, reinterpret_cast<vyxc_dev_info_t*>(&info)};
    vyxc_dev_online_status_t status{3, reinterpret_cast<vyxc_dev_online_status_item_t*>(&status)};
    // Their arguments are checked first.
    EXPECT_EQ(vyxc_get_dev_info(0, ids, &info), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_get_dev_info(1, ids, nullptr), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_get_dev_online_status(1, nullptr, &status), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_get_dev_info(1, ids, &info), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_get_dev_online_status(1, ids, &status), VYXC_ERR_NOT_READY);
    EXPECT_EQ(info.list, nullptr);
    EXPECT_EQ(status.items, nullptr);
    vyxc_free_dev_info(&info);
    vyxc_free_dev_online_status(&status);

    // Without a directory there are no servers to ask: no record is filled and no device is online.
    init();
    EXPECT_EQ(vyxc_get_dev_info(1, ids, &info), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_get_dev_info(0, ids, &info), VYXC_ERR_INVALID_PARAM);
    ASSERT_EQ(vyxc_get_dev_online_status(1, ids, &status), 0);
    ASSERT_EQ(status.count, 1);
    EXPECT_STREQ(status.items[0].eid, id.c_str());
    EXPECT_EQ(status.items[0].online, 0);
    vyxc_free_dev_online_status(&status);
    EXPECT_EQ(status.items, nullptr);
    vyxc_free_dev_online_status(&status);  // a second free is harmless
    vyxc_free_dev_info(nullptr);
    vyxc_free_dev_online_status(nullptr);
}

}  // namespace
}  // namespace vyx::test

namespace vyx::test {
namespace {

// The kit uploads the day's statistics once it knows the current region and the application, and a
// release in the middle of it puts the records back into the file.
TEST_F(KitTest, UploadsTheStatisticsOnItsWorkerAndKeepsThemAtARelease) {
    init();
    std::atomic<bool> answer = false;
    FakeTcpServer ets("127.0.0.1", [&](const Bytes&) {
        EXPECT_TRUE(eventually([&] { return answer.load(); }));
        return Reply{};
    });
    const Bytes record = hex("0A03'cam'");
    vyx_conn_statistics_write_back(std::vector<ByteView>{ByteView(record)});
    const std::string file = work_dir_.path("client_statistics");
    const std::string stored = read_file(file);
    ASSERT_EQ(to_hex(as_bytes(stored)), to_hex(hex("00080000 00000005 0D0A03'cam'")));

    const vyxc_client_info_t info = {.app_name = "app"};
    ASSERT_EQ(vyxc_set_client_info(&info), 0);
    const auto directory = set_directory({{100, {{"127.0.0.1", ets.port()}}}}, 0);
    ASSERT_TRUE(eventually([&] { return ets.request_count() == 1; }));
    EXPECT_FALSE(std::filesystem::exists(file));
    vyxc_release_sdk();
    EXPECT_EQ(to_hex(as_bytes(read_file(file))), to_hex(as_bytes(stored)));
    answer = true;
}

}  // namespace
}  // namespace vyx::test
