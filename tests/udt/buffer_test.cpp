#include "udt/buffer.h"

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "support/support.h"
#include "udt/seqno.h"

namespace VYX_UDT {
namespace {

using vyx::test::Bytes;
using vyx::test::pattern;

struct Block {
    Bytes data;
    int32_t msgno;
};

// What the send thread would read as new data.
std::vector<Block> read_new(CSndBuffer& buffer) {
    std::vector<Block> blocks;
    uint8_t* data = nullptr;
    int32_t msgno = 0;
    for (int len; (len = buffer.readData(&data, msgno)) > 0;)
        blocks.push_back({Bytes(data, data + len), msgno});
    return blocks;
}

TEST(SndBuffer, CutsMessagesIntoNumberedBlocks) {
    CSndBuffer buffer(4);
    buffer.addBuffer(pattern(8, 1));  // exactly two blocks
    buffer.addBuffer(pattern(9, 2));  // one byte more: three
    buffer.addBuffer(pattern(1, 3));
    EXPECT_EQ(buffer.getCurrBufSize(), 6);
    const auto blocks = read_new(buffer);
    ASSERT_EQ(blocks.size(), 6u);
    const uint32_t words[] = {0x80000001, 0x40000001, 0x80000002, 0x00000002, 0x40000002, 0xC0000003};
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(static_cast<uint32_t>(blocks[i].msgno), words[i]) << i;
    EXPECT_EQ(blocks[4].data, Bytes{pattern(9, 2).back()});
    EXPECT_TRUE(read_new(buffer).empty());
}

TEST(SndBuffer, GathersPieces) {
    CSndBuffer buffer(4);
    const Bytes one = {1, 2, 3}, three = {4, 5, 6, 7, 8};
    const std::span<const uint8_t> pieces[] = {one, {}, three};
    buffer.addBufferVec(pieces, 8);
    const auto blocks = read_new(buffer);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(blocks[1].data, (Bytes{5, 6, 7, 8}));
}

TEST(SndBuffer, GrowsKeepingTheOrder) {
    CSndBuffer buffer(10);
    EXPECT_EQ(buffer.getSize(), 32);
    const Bytes message = pattern(400, 5);  // 40 blocks
    buffer.addBuffer(message);
    EXPECT_EQ(buffer.getSize(), 64);
    Bytes read;
    for (const Block& block : read_new(buffer)) read.insert(read.end(), block.data.begin(), block.data.end());
    EXPECT_EQ(read, message);
}

TEST(SndBuffer, ResendsAcknowledgesAndReportsBlocks) {
    CSndBuffer buffer(4);
    for (uint32_t i = 0; i < 6; ++i) buffer.addBuffer(pattern(4, i));
    read_new(buffer);

    uint8_t* data = nullptr;
    int32_t msgno = 0;
    int msglen = 0;
    CDeliveryRecord* record = nullptr;
    ASSERT_EQ(buffer.readData(&data, 2, msgno, msglen, &record), 4);
    EXPECT_EQ(Bytes(data, data + 4), pattern(4, 2));
    EXPECT_EQ(msgno & CPacket::kMsgNoMask, 3);
    record->m_iTransmissions = 3;                            // the sampler's mark
    EXPECT_EQ(buffer.readData(&data, 6, msgno, msglen), 0);  // beyond the data
    EXPECT_EQ(buffer.readData(&data, -1, msgno, msglen), 0);

    std::vector<uint32_t> seen;
    const auto note = [&](CDeliveryRecord& r) { seen.push_back(r.m_iTransmissions); };
    buffer.markDelivered(3, 2, note);
    EXPECT_TRUE(seen.empty());
    buffer.markDelivered(2, 4, note);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 3, 0}));

    seen.clear();
    buffer.ackData(3, note);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 0, 3}));
    EXPECT_EQ(buffer.getCurrBufSize(), 3);
    ASSERT_EQ(buffer.readData(&data, 0, msgno, msglen), 4);
    EXPECT_EQ(Bytes(data, data + 4), pattern(4, 3));
    buffer.ackData(10);  // more than it holds: it empties
    EXPECT_EQ(buffer.getCurrBufSize(), 0);
}

// The application's thread queues, the send thread reads and the ACK handling releases, all at once and
// round the circle many times.
TEST(SndBuffer, CarriesDataIntactBetweenThreads) {
    CSndBuffer buffer(16);
    constexpr int kMessages = 3000;
    std::thread sender([&] {
        std::mt19937 random(11);
        for (int i = 0; i < kMessages; ++i) {
            while (buffer.getCurrBufSize() > 200) std::this_thread::yield();
            buffer.addBuffer(
                pattern(std::uniform_int_distribution<size_t>(1, 70)(random), static_cast<uint32_t>(i)));
        }
    });
    std::mt19937 random(11);
    Bytes expected, received;
    int pending = 0;
    for (int i = 0; i < kMessages;) {
        uint8_t* data = nullptr;
        int32_t msgno = 0;
        const int len = buffer.readData(&data, msgno);
        if (len == 0) {
            std::this_thread::yield();
            continue;
        }
        received.insert(received.end(), data, data + len);
        if (++pending == 7) {
            buffer.ackData(pending);
            pending = 0;
        }
        if (msgno & static_cast<int32_t>(CPacket::kMsgLast)) {
            const Bytes message =
                pattern(std::uniform_int_distribution<size_t>(1, 70)(random), static_cast<uint32_t>(i));
            expected.insert(expected.end(), message.begin(), message.end());
            ASSERT_EQ(msgno & CPacket::kMsgNoMask, i % (CPacket::kMsgNoMask - 1) + 1);
            ++i;
        }
    }
    sender.join();
    EXPECT_EQ(received, expected);
}

class RcvBufferTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(units.init(32, 64, vyx::AddressFamily::kIpv4), 0); }

    // A received data packet of message `msgno` (with its boundary bits) holding `data`.
    CUnit* arrive(const Bytes& data, uint32_t msgword = 0xC0000001) {
        CUnit* unit = units.getNextAvailUnit();
        EXPECT_NE(unit, nullptr);
        std::memcpy(unit->m_Packet.m_pcData, data.data(), data.size());
        unit->m_Packet.setLength(static_cast<int>(data.size()));
        unit->m_Packet.m_nHeader[1] = msgword;
        return unit;
    }

    CUnitQueue units;
};

TEST_F(RcvBufferTest, ReadsAcknowledgedDataInOrderAcrossTheWrap) {
    CRcvBuffer buffer(&units, 8);
    EXPECT_EQ(buffer.getAvailBufSize(), 7);
    Bytes expected, received;
    std::mt19937 random(3);
    for (uint32_t round = 0; round < 40; ++round) {
        // Five packets, arriving out of order with a duplicate.
        std::vector<Bytes> packets;
        for (uint32_t i = 0; i < 5; ++i) packets.push_back(pattern(1 + random() % 64, round * 8 + i));
        for (int offset : {3, 0, 4, 1, 2}) ASSERT_EQ(buffer.addData(arrive(packets[offset]), offset), 0);
        CUnit* duplicate = arrive(packets[1]);
        EXPECT_EQ(buffer.addData(duplicate, 1), -1);
        EXPECT_EQ(duplicate->m_iFlag, CUnit::kFree);
        EXPECT_EQ(buffer.getRcvDataSize(), 0);
        buffer.ackData(5);
        EXPECT_EQ(buffer.getRcvDataSize(), 5);
        EXPECT_EQ(buffer.getAvailBufSize(), 2);
        for (const Bytes& p : packets) expected.insert(expected.end(), p.begin(), p.end());

        // Read in pieces that do not match the packets.
        Bytes piece(1 + random() % 50);
        for (int n; (n = buffer.readBuffer(piece)) > 0;)
            received.insert(received.end(), piece.begin(), piece.begin() + n);
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(units.getUsedCount(), 0);
}

TEST_F(RcvBufferTest, KeepsAPartlyReadUnit) {
    CRcvBuffer buffer(&units, 8);
    ASSERT_EQ(buffer.addData(arrive(pattern(10, 1)), 0), 0);
    buffer.ackData(1);
    Bytes first(4), rest(6);
    EXPECT_EQ(buffer.readBuffer(first), 4);
    EXPECT_EQ(units.getUsedCount(), 1);
    EXPECT_EQ(buffer.readBuffer(rest), 6);  // exactly the remainder: released
    EXPECT_EQ(units.getUsedCount(), 0);
    Bytes joined = first;
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(joined, pattern(10, 1));
    EXPECT_EQ(buffer.addData(arrive(pattern(1, 1)), 8), -1);  // out of reach
}

TEST_F(RcvBufferTest, GivesUnitsBackWhenDestroyed) {
    {
        CRcvBuffer buffer(&units, 8);
        buffer.addData(arrive(pattern(3, 1)), 2);
        buffer.addData(arrive(pattern(3, 1)), 0);
        EXPECT_EQ(units.getUsedCount(), 2);
    }
    EXPECT_EQ(units.getUsedCount(), 0);
    CRcvBuffer large(&units, 8192);
    EXPECT_EQ(large.getAvailBufSize(), 8191);
}

TEST_F(RcvBufferTest, DropsMessagesAndFindsWholeOnes) {
    CRcvBuffer buffer(&units, 16);
    // Message 5 in three packets, then message 6 alone; message 5 is dropped by its sender.
    // (A free unit stays the pool's candidate until the buffer takes it.)
    CUnit* a = arrive(pattern(4, 1), 0x80000005);
    ASSERT_EQ(buffer.addData(a, 0), 0);
    CUnit* b = arrive(pattern(4, 2), 0x00000005);
    ASSERT_EQ(buffer.addData(b, 1), 0);
    CUnit* c = arrive(pattern(4, 3), 0x40000005);
    ASSERT_EQ(buffer.addData(c, 2), 0);
    int start = 0, end = 0;
    bool passack = false;
    EXPECT_TRUE(buffer.scanMsg(start, end, passack));  // whole, though not yet acknowledged
    EXPECT_EQ(std::pair(start, end), std::pair(0, 2));
    EXPECT_TRUE(passack);

    buffer.dropMsg(5);
    for (CUnit* unit : {a, b, c}) EXPECT_EQ(unit->m_iFlag, CUnit::kDropped);  // the furthest one too
    ASSERT_EQ(buffer.addData(arrive(pattern(4, 4), 0xC0000006), 3), 0);
    buffer.ackData(4);
    EXPECT_TRUE(buffer.scanMsg(start, end, passack));
    EXPECT_EQ(std::pair(start, end), std::pair(3, 3));
    EXPECT_FALSE(passack);
    EXPECT_EQ(units.getUsedCount(), 1);  // the dropped message's units are free again
}

TEST_F(RcvBufferTest, ReadsPastHolesThatAnAcknowledgementLeft) {
    // A drop request can take the loss list's numbers away, and the next ACK then passes empty slots.
    CRcvBuffer buffer(&units, 8);
    ASSERT_EQ(buffer.addData(arrive(pattern(5, 1)), 0), 0);
    ASSERT_EQ(buffer.addData(arrive(pattern(5, 2)), 3), 0);
    buffer.ackData(4);
    Bytes read(64);
    ASSERT_EQ(buffer.readBuffer(read), 10);
    read.resize(10);
    Bytes expected = pattern(5, 1);
    const Bytes second = pattern(5, 2);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(read, expected);
}

// A drop request is handled on the receive thread while the application may be reading the very
// message: in whatever order the two meet, every unit goes back to the pool.
TEST_F(RcvBufferTest, ADropRacingTheReaderLeavesNoUnitOutOfThePool) {
    CRcvBuffer buffer(&units, 16);
    constexpr int kRounds = 2000;
    constexpr int kPackets = 8;
    std::atomic<int> ready = -1;  // the round whose message is acknowledged; kRounds: stop
    std::atomic<int> read = -1;   // the round whose message the reader has read whole
    std::thread reader([&] {
        Bytes packet(4);
        for (int r = 0;; ++r) {
            while (ready.load() < r) std::this_thread::yield();
            if (ready.load() == kRounds) return;
            // A packet at a time, so that each release may meet the drop.
            for (int got = 0; got < kPackets;) got += buffer.readBuffer(packet) / 4;
            read = r;
        }
    });
    int strays = 0;
    for (int r = 0; r < kRounds && strays == 0; ++r) {
        const uint32_t msgno = static_cast<uint32_t>(r % 1000 + 1);
        std::vector<CUnit*> message;
        for (int i = 0; i < kPackets; ++i) {
            const uint32_t boundary = (i == 0 ? 0x80000000u : 0) | (i == kPackets - 1 ? 0x40000000u : 0);
            message.push_back(arrive(pattern(4, static_cast<uint32_t>(i)), boundary | msgno));
            EXPECT_EQ(buffer.addData(message.back(), i), 0);
        }
        buffer.ackData(kPackets);
        ready = r;
        while (read.load() < r) buffer.dropMsg(static_cast<int32_t>(msgno));
        for (CUnit* unit : message) strays += unit->m_iFlag != CUnit::kFree;
    }
    ready = kRounds;
    reader.join();
    EXPECT_EQ(strays, 0);
    EXPECT_EQ(units.getUsedCount(), 0);
}

TEST(UnitQueue, HandsOutEveryUnitAndGrowsWhenNearlyFull) {
    CUnitQueue units;
    ASSERT_EQ(units.init(32, 16, vyx::AddressFamily::kIpv4), 0);
    std::vector<CUnit*> taken;
    for (int i = 0; i < 28; ++i) {
        CUnit* unit = units.getNextAvailUnit();
        ASSERT_NE(unit, nullptr);
        units.makeUnitGood(unit);
        taken.push_back(unit);
    }
    CUnit* next = units.getNextAvailUnit();  // 28 of 32 in use: no growth yet
    EXPECT_EQ(units.getTotal(), 32);
    units.makeUnitGood(next);
    units.getNextAvailUnit();  // 29 of 32
    EXPECT_EQ(units.getTotal(), 64);

    CUnitQueue small;
    ASSERT_EQ(small.init(4, 8, vyx::AddressFamily::kIpv4), 0);
    std::set<CUnit*> distinct;
    for (int i = 0; i < 3; ++i) {
        CUnit* unit = small.getNextAvailUnit();
        ASSERT_NE(unit, nullptr);
        small.makeUnitGood(unit);
        distinct.insert(unit);
    }
    CUnit* last = small.getNextAvailUnit();  // the block's last unit
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(distinct.contains(last));
}

}  // namespace
}  // namespace VYX_UDT
