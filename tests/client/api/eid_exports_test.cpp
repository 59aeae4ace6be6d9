#include <string>

#include "support/support.h"
#include "vyx_client.h"

// Beside the record, where the test framework looks for it.
inline bool operator==(const vyxc_eid_info_t& a, const vyxc_eid_info_t& b) {
    return a.field_a == b.field_a && a.region_code == b.region_code && a.serial == b.serial &&
           a.check_value == b.check_value;
}

namespace {

constexpr vyxc_eid_info_t kUntouched = {7, 7, 7, 7};

TEST(EidExports, VerifyTellsValidIdsOnly) {
    EXPECT_EQ(vyxc_verify_eid("12134000001P"), 0);
    EXPECT_EQ(vyxc_verify_eid("121000000017"), 0);
    for (const char* invalid : {"", "12134000001", "12134000001p", "12134000001Q", "12134000001P0"}) {
        EXPECT_EQ(vyxc_verify_eid(invalid), -1) << invalid;
    }
    EXPECT_EQ(vyxc_verify_eid(std::string(100000, '1').c_str()), -1);
    EXPECT_EQ(vyxc_verify_eid(nullptr), -1);
}

TEST(EidExports, InfoGivesTheFields) {
    vyxc_eid_info_t info = kUntouched;
    ASSERT_EQ(vyxc_get_eid_info("12134000001P", &info), 0);
    EXPECT_EQ(info, (vyxc_eid_info_t{65, 100, 1, 22}));
    ASSERT_EQ(vyxc_get_eid_info("121000000017", &info), 0);
    EXPECT_EQ(info, (vyxc_eid_info_t{65, 0, 1, 7}));
}

TEST(EidExports, InfoLeavesTheRecordOnFailure) {
    for (const char* invalid :
         {"12134000001", "", "12134000001Q", "1ZZ20000001N", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(invalid ? invalid : "null");
        vyxc_eid_info_t info = kUntouched;
        EXPECT_EQ(vyxc_get_eid_info(invalid, &info), -1);
        EXPECT_EQ(info, kUntouched);
    }
    EXPECT_EQ(vyxc_get_eid_info("12134000001P", nullptr), -1);
}

}  // namespace
