#include "udt/exception.h"

#include "support/support.h"

namespace VYX_UDT {
namespace {

TEST(UDTException, NamesItsFailure) {
    const struct {
        int major, minor, err;
        int code;
        const char* text;
    } cases[] = {
        {0, 0, 0, 0, "Success"},
        {1, 1, 0, 1001, "Connection setup failure: connection time out"},
        {2, 1, 0, 2001, "Connection was broken"},
        {2, 9, 0, 2009, ""},
        {5, 4, 0, 5004, "Operation not supported: Invalid socket ID"},
        {6, 1, 0, 6001, "Non-blocking call failure: no buffer available for sending"},
        {7, 0, 0, 7000, "The peer side has signalled an error"},
        {9, 0, 0, 9000, "Unknown error"},
    };
    for (const auto& c : cases) {
        CUDTException e(c.major, c.minor, c.err);
        EXPECT_EQ(e.getErrorCode(), c.code);
        EXPECT_STREQ(e.getErrorMessage(), c.text);
    }
    CUDTException with_system(3, 1, 12);
    EXPECT_THAT(with_system.getErrorMessage(),
                testing::StartsWith("System resource failure: unable to create new threads: "));
    EXPECT_GT(std::string(with_system.getErrorMessage()).size(), 56u);
}

TEST(UDTException, HoldsAnError) {
    CUDTException holder(0, 0, 0);
    EXPECT_FALSE(holder.hasError());
    holder.setError(3, 2, 0);
    EXPECT_TRUE(holder.hasError());
    const CUDTException copy(holder);
    EXPECT_TRUE(copy.hasError());
    EXPECT_EQ(copy.getErrorCode(), 3002);
    holder.clear();
    EXPECT_FALSE(holder.hasError());
    EXPECT_EQ(holder.getErrorCode(), 0);
}

}  // namespace
}  // namespace VYX_UDT
