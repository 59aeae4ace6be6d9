// The device queries through the header: what they give before the kit knows the cloud.

#include "client/api/kit_fixture.h"
#include "eid/eid.h"

namespace vyx::test {
namespace {

TEST_F(KitTest, DeviceQueriesNeedTheKitAndItsDirectory) {
    const std::string id = eid_encode(100, 200, 1);
    const char* ids[] = {id.c_str()};
    vyxc_dev_info_list_t info{3, reinterpret_cast<vyxc_dev_info_t*>(&info)};
    vyxc_dev_online_status_t status{3, reinterpret_cast<vyxc_dev_online_status_item_t*>(&status)};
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
