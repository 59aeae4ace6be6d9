// The way out: the queue, the write pass and the socket wrapper.
#include "vyxtp/session/harness.h"
#include "vyxtp/session/vyxtp_socket.h"

namespace vyx::test {
namespace {

Ref<uint8_t> block_of(const Bytes& bytes) {
    auto block = Ref<uint8_t>::bytes(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block.get());
    return block;
}

Bytes slice(const Bytes& bytes, size_t from, size_t count) {
    return {bytes.begin() + from, bytes.begin() + from + count};
}

int g_done_calls = 0;

void count_done(int conn_id, int stream, int service) {
    EXPECT_EQ(std::tuple(conn_id, stream, service), std::tuple(7, 2, 1));
    ++g_done_calls;
}

// However far the socket gets at first, and in whatever steps afterwards, the order holds.
TEST(SocketWrapper, KeepsTheOrderOfHeadBlockAndTail) {
    LeakCheck leaks;
    const Bytes head = hex("'head'");
    const Bytes tail = hex("'tail'");
    for (size_t first = 1; first < 12; ++first) {
        for (size_t step = 1; step <= 16; ++step) {
            FakeSocket socket;
            vyx_vyxtp_socket_t wrapper;
            ASSERT_EQ(vyx_vyxtp_socket_init(wrapper, 7, 1, &socket), 0);
            socket.room = first;
            {
                const auto block = block_of(hex("'..in-block..'"));
                const Piece pieces[] = {{head}, {ByteView(block.get() + 2, 8), &block}};
                ASSERT_EQ(vyx_vyxtp_socket_send(wrapper, pieces, SendMode::kIfIdle), 12);
            }
            const Piece pieces[] = {{tail}};
            ASSERT_EQ(vyx_vyxtp_socket_send(wrapper, pieces, SendMode::kIfIdle), 0);
            ASSERT_EQ(vyx_vyxtp_socket_send(wrapper, pieces, SendMode::kForced), 4);
            do socket.room = step;
            while (_vyx_vyxtp_socket_do_send(wrapper) == 0);
            ASSERT_EQ(as_text(socket.output), "headin-blocktail") << first << " then " << step;
        }
    }
}

TEST(Sending, CutsAMessageIntoTrunksAndLetsCommandsOvertakeOnlyBetweenMessages) {
    LeakCheck leaks;
    Scripted s(Start::kConnected);
    ASSERT_EQ(s.open(), 2);
    const Bytes big = pattern(100000);
    ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {2, 1, big}), 0);
    ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {2, 1, hex("'second'")}), 0);
    s.socket.room = 100;
    ASSERT_EQ(s.pass(), 0);
    ASSERT_EQ(vyx_vyxtp_send_notify(s.ctx(), 2, 300, hex("'urgent'")), 0);

    s.socket.room = SIZE_MAX;
    ASSERT_EQ(s.pass(), 0);
    const Bytes expected = join({
        hex("01 08 0002 00 007FF0  00000006 0801 10A08D06"),
        slice(big, 0, 32734),
        trunk(2, slice(big, 32734, 32744)),
        trunk(2, slice(big, 65478, 32744)),
        trunk(2, slice(big, 98222, 1778)),
        notify(2, 300, hex("'urgent'")),
        message(2, 1, hex("'second'")),
    });
    EXPECT_TRUE(s.socket.output == expected);
}

TEST(Sending, TheTailOfTheLastTrunkLeavesWithTheQueueEmpty) {
    Scripted s(Start::kConnected);
    s.open();
    ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {2, 1, hex("'payload'")}), 0);
    s.socket.room = 3;
    ASSERT_EQ(s.pass(), 0);
    s.socket.room = SIZE_MAX;
    EXPECT_EQ(s.sent(), to_hex(message(2, 1, hex("'payload'"))));
}

TEST(Sending, AnEmptyMessageIsSentOnceAndFinishes) {
    Scripted s(Start::kConnected);
    s.open();
    g_done_calls = 0;
    ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {2, 1, {}, {}, count_done}), 0);
    s.socket.room = 0;
    EXPECT_EQ(s.sent(), "");
    EXPECT_EQ(g_done_calls, 0);
    s.socket.room = 1000;
    EXPECT_EQ(s.sent(), to_hex(hex("01 08 0002 00 000010  00000004 0801 1000")));
    EXPECT_EQ(g_done_calls, 1);
}

TEST(Sending, AnOwnedBlockTravelsUncopiedAndIsLetGoOfHalfSent) {
    LeakCheck leaks;
    Scripted s(Start::kConnected);
    s.open();
    g_done_calls = 0;
    const size_t size = 1 << 20;
    const auto block = Ref<uint8_t>::bytes(size);
    const size_t before = vyx_mem_usage().bytes;
    ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {2, 1, ByteView(block.get(), size), block, count_done}), 0);
    s.socket.room = 100;
    ASSERT_EQ(s.pass(), 0);
    EXPECT_LT(vyx_mem_usage().bytes, before + size / 2);
    s.session.reset();
    EXPECT_EQ(g_done_calls, 0);
}

TEST(Sending, TheGoodbyeNeverLandsInsideAnotherMessage) {
    Scripted s(Start::kConnected);
    ASSERT_EQ(vyx_vyxtp_send_notify(s.ctx(), kSystemStream, 300, pattern(40000)), 0);
    s.socket.room = 32752;  // exactly the first trunk
    ASSERT_EQ(s.pass(), 0);
    s.socket.take_output();
    s.socket.room = SIZE_MAX;
    vyx_vyxtp_disconnect(s.ctx(), 0);
    EXPECT_EQ(to_hex(s.socket.output), "");
}

TEST(Sending, APeerThatAsksButNeverReadsEndsTheSession) {
    const Bytes probe = trunk(0, hex("0000 0000000000000001 0000000000000000"));
    for (const Bytes& question : {probe, open_request(2, 1)}) {
        Scripted s(Start::kConnected);
        s.start_code = VYXC_ERR_PEER_NOT_READY;
        s.socket.room = 0;
        Bytes flood;
        for (int i = 0; i < 70000; ++i) flood.insert(flood.end(), question.begin(), question.end());
        EXPECT_EQ(s.feed(flood), -1);
    }
}

TEST(Sending, SocketErrorsEndThePass) {
    Scripted s(Start::kConnected);
    ASSERT_EQ(vyx_vyxtp_send_notify(s.ctx(), kSystemStream, 300, {}), 0);
    s.socket.broken = true;
    EXPECT_EQ(vyx_vyxtp_trans_proc(s.ctx(), false, false), 0);
    EXPECT_EQ(vyx_vyxtp_trans_proc(s.ctx(), true, false), VYXC_ERR_RECV);
    EXPECT_EQ(vyx_vyxtp_trans_proc(s.ctx(), false, true), -1);
}

}  // namespace
}  // namespace vyx::test
