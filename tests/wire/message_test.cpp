#include "wire/message.h"

#include "support/support.h"

namespace vyx {
namespace {

using test::hex;
using test::to_hex;

// One dsidx with an IPv4 address, one kvr group, an interval, and no region name.
constexpr const char* kDirectoryAnswer =
    "08 07  12 13 0A02'd1' 12 0D 0A06 1204 0A000001 10C03E 1850"
    "32 11 0856 12 0D 0A02'k1' 1205 0A03'kvr' 1850  40 901C";

TEST(Message, DecodesAcrossPackagesIntoMonitoredBlocks) {
    const auto bytes = hex(kDirectoryAnswer);
    test::LeakCheck leaks;
    const size_t blocks = vyx_mem_usage().blocks;
    const auto answer = unpack<Vyxpkvr__Adk__GetDsidxResp>(bytes);
    ASSERT_TRUE(answer);
    EXPECT_GT(vyx_mem_usage().blocks, blocks);

    ASSERT_EQ(answer->n_dsidx_list_1st, 1u);
    const auto& dsidx = *answer->dsidx_list_1st[0]->addr;
    ASSERT_EQ(dsidx.addr->addr_case, VYXP__BASE__ADDRESS__ADDR_IPV4);
    EXPECT_EQ(to_hex(view_of(dsidx.addr->ipv4)), "0A000001");
    EXPECT_EQ(dsidx.udp_port, 8000u);
    ASSERT_EQ(answer->n_all_kvr, 1u);
    EXPECT_STREQ(answer->all_kvr[0]->kvr_list[0]->addr->hostname, "kvr");
    EXPECT_EQ(answer->update_dsidx_interval, 3600u);
    EXPECT_FALSE(answer->has_region_code);
    EXPECT_EQ(answer->region_name, nullptr);
}

TEST(Message, AcceptsWhatANewerPeerMaySend) {
    test::LeakCheck leaks;
    const struct {
        const char* hex;
        int32_t code;
    } cases[] = {
        {"", 0},
        {"10 0A", 10},                        // a code that is not listed
        {"10 FFFFFFFFFFFFFFFFFF01", -1},      // nor is a negative one
        {"F801 05  10 0B  FA01 02 ABCD", 11}  // between unknown fields
    };
    for (const auto& c : cases) {
        const auto answer = unpack<Vyxpdms__Adk__ConnectDevResp>(hex(c.hex));
        ASSERT_TRUE(answer) << c.hex;
        EXPECT_EQ(number_of(answer->resp_code), c.code) << c.hex;
    }
}

TEST(Message, RejectsMalformedBytes) {
    test::LeakCheck leaks;
    for (const char* bytes :
         {"08", "08 80", "4A 05 'abcd'", "4A FFFFFFFF0F", "0A 01 00", "4A01'a' 12 01 08"}) {
        EXPECT_FALSE(unpack<Vyxpkvr__Adk__GetDsidxResp>(hex(bytes))) << bytes;
    }
}

TEST(Message, AFloodOfTinyFieldsCannotEmptyThePools) {
    test::LeakCheck leaks;
    const struct {
        const char* field;
        int count;
        bool decodes;
    } cases[] = {
        {"12 00", 100'000, true},
        {"12 00", 300'000, false},    // too many blocks
        {"08 01", 2'000'000, false},  // few blocks, but the decoder notes where each field lies
    };
    for (const auto& c : cases) {
        const test::Bytes field = hex(c.field);
        test::Bytes message;
        for (int i = 0; i < c.count; ++i) message.insert(message.end(), field.begin(), field.end());
        EXPECT_EQ(unpack<Vyxpkvr__Adk__GetDsidxResp>(message) != nullptr, c.decodes) << c.count;
    }
}

}  // namespace
}  // namespace vyx
