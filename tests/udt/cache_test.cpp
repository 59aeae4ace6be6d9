#include "udt/cache.h"

#include "support/support.h"

namespace VYX_UDT {
namespace {

CInfoBlock ipv4(uint32_t word, int32_t rtt = 0) {
    CInfoBlock b;
    b.m_piIP[0] = word;
    b.m_iRTT = rtt;
    return b;
}

TEST(CCache, KeepsTheMostRecentlyUsedPeersAndForgetsTheOldest) {
    CCache cache;
    for (uint32_t i = 1; i <= 1024; ++i) ASSERT_EQ(cache.update(ipv4(i * 7919, static_cast<int32_t>(i))), 0);

    CInfoBlock oldest = ipv4(1 * 7919);
    EXPECT_EQ(cache.lookup(oldest), -1);
    for (uint32_t i = 2; i <= 1024; ++i) {
        CInfoBlock b = ipv4(i * 7919);
        ASSERT_EQ(cache.lookup(b), 0) << i;
        EXPECT_EQ(b.m_iRTT, static_cast<int32_t>(i));
    }

    // A refreshed record is the newest: the next eviction takes the one after it.
    ASSERT_EQ(cache.update(ipv4(2 * 7919, 99)), 0);
    ASSERT_EQ(cache.update(ipv4(5000 * 7919)), 0);
    CInfoBlock refreshed = ipv4(2 * 7919), next = ipv4(3 * 7919);
    EXPECT_EQ(cache.lookup(refreshed), 0);
    EXPECT_EQ(refreshed.m_iRTT, 99);
    EXPECT_EQ(cache.lookup(next), -1);
}

TEST(CCache, NeverKeepsANegativeKeyAndTellsIpv6PeersApartByEveryWord) {
    CCache cache;
    CInfoBlock negative = ipv4(0x80000001);
    EXPECT_EQ(cache.update(negative), -1);
    EXPECT_EQ(cache.lookup(negative), -1);

    CInfoBlock a, b;
    a.m_iIPversion = b.m_iIPversion = vyx::AddressFamily::kIpv6;
    a.m_piIP[0] = b.m_piIP[0] = 10;
    a.m_piIP[3] = 1;
    b.m_piIP[3] = 2;
    a.m_iRTT = 1;
    ASSERT_EQ(cache.update(a), 0);
    EXPECT_EQ(cache.lookup(b), -1);
    EXPECT_EQ(cache.lookup(a), 0);
    EXPECT_EQ(a.m_iRTT, 1);

    // The same word 0 in another family is another peer.
    CInfoBlock v4 = ipv4(10);
    EXPECT_EQ(cache.lookup(v4), -1);
}

}  // namespace
}  // namespace VYX_UDT
