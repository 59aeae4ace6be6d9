#include "udt/seqno.h"

#include <random>

#include "support/support.h"

namespace VYX_UDT {
namespace {

constexpr int32_t kMax = CSeqNo::m_iMaxSeqNo;

TEST(SeqNo, ComparesAndMeasuresAcrossTheWrap) {
    const struct {
        int32_t a, b;
        int sign;  // of seqcmp(a, b)
        int32_t offset;
    } cases[] = {
        {5, 5, 0, 0},
        {5, 9, -1, 4},
        {9, 5, 1, -4},
        {0, kMax, 1, -1},  // 0 follows the largest number
        {kMax, 0, -1, 1},  // which lies one before it
        {kMax - 1, 1, -1, 3},
        {1, kMax - 1, 1, -3},
        {0x3FFFFFFE, 0, 1, -0x3FFFFFFE},  // just within the threshold: taken at face value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
        const int32_t cmp = CSeqNo::seqcmp(c.a, c.b);
        EXPECT_EQ((cmp > 0) - (cmp < 0), c.sign);
        EXPECT_EQ(CSeqNo::seqoff(c.a, c.b), c.offset);
    }
}

TEST(SeqNo, StepsAndCountsAcrossTheWrap) {
    EXPECT_EQ(CSeqNo::incseq(kMax), 0);
    EXPECT_EQ(CSeqNo::decseq(0), kMax);
    EXPECT_EQ(CSeqNo::incseq(kMax - 1, 3), 1);
    EXPECT_EQ(CSeqNo::incseq(7, 3), 10);
    EXPECT_EQ(CSeqNo::seqlen(3, 7), 5);
    EXPECT_EQ(CSeqNo::seqlen(kMax - 1, 1), 4);
    EXPECT_EQ(CSeqNo::seqlen(kMax, kMax), 1);
}

// Every distance the protocol uses, from everywhere, wraps the same way.
TEST(SeqNo, AgreesWithModularArithmetic) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> anywhere(0, kMax);
    std::uniform_int_distribution<int32_t> distance(-(CSeqNo::m_iSeqNoTH - 1), CSeqNo::m_iSeqNoTH - 1);
    for (int i = 0; i < 100000; ++i) {
        const int32_t a = i % 3 == 0 ? kMax - (i % 100) : anywhere(random);
        const int32_t d = distance(random);
        const auto b = static_cast<int32_t>((int64_t{a} + d + (int64_t{kMax} + 1)) % (int64_t{kMax} + 1));
        ASSERT_EQ(CSeqNo::seqoff(a, b), d) << a << " " << b;
        const int32_t cmp = CSeqNo::seqcmp(b, a);
        ASSERT_EQ((cmp > 0) - (cmp < 0), (d > 0) - (d < 0));
        if (d >= 0) {
            ASSERT_EQ(CSeqNo::seqlen(a, b), d + 1);
            ASSERT_EQ(CSeqNo::incseq(a, d), b);
        }
    }
}

}  // namespace
}  // namespace VYX_UDT
