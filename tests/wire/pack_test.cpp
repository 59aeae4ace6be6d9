#include "wire/pack.h"

#include <climits>

#include "support/support.h"

namespace vyx {
namespace {

using test::hex;
using test::to_hex;

class Pack : public testing::Test {
protected:
    void expect_packed(int length, std::string_view notation) {
        EXPECT_EQ(to_hex(out), to_hex(hex(notation)));
        EXPECT_EQ(length, static_cast<int>(out.size()));
    }

    test::LeakCheck leaks;
    Buffer out;
};

TEST_F(Pack, PlainHoldsOnlyTheFieldsThatWereSet) {
    auto login = make_message<VyxVyxtpRpcConnectParam>();
    expect_packed(vyxtp_pack_rpc_connect_param(login, out), "");

    const auto key = hex("C0FFEE");
    login.user = text_field("admin");
    login.pwd = text_field("");
    VYX_SET(login, encrypt_type, 0);
    VYX_SET(login, aes_key, key);
    expect_packed(vyxtp_pack_rpc_connect_param(login, out), "0A05'admin' 1200 2800 3A03 C0FFEE");
}

TEST_F(Pack, PrefixedAroundAMessageThatBorrowsFromTheOutput) {
    auto result = make_message<VyxVyxtpRpcOpenStreamResult>();
    VYX_SET(result, stream_id, 300);
    expect_packed(vyxtp_pack_rpc_open_stream_result(result, out), "08AC02");

    auto response = make_message<VyxVyxtpResponseCmdMsg>();
    VYX_SET(response, command, 3);
    VYX_SET(response, err_code, -2);
    VYX_SET(response, result, out);
    auto command = make_message<VyxVyxtpCmdMsg>();
    command.cmd_case = VYX_VYXTP_CMD_MSG__CMD_RPC_RESPONSE;
    command.rpc_response = &response;
    expect_packed(vyxtp_pack_cmd_msg(command, out), "00000014 1A12 0803 18FEFFFFFFFFFFFFFFFF01 2A03 08AC02");
}

TEST_F(Pack, AudioFollowsItsFrameAndIsNotCountedInThePrefix) {
    auto frame = make_message<VyxVyxtpChatFrame>();
    VYX_SET(frame, playload, 3);
    VYX_SET(frame, timestamp, uint64_t{1} << 35);
    expect_packed(vyxtp_pack_chat_frame(frame, hex("D5D455"), out), "00000009 0803 10808080808001 D5D455");
}

TEST_F(Pack, DatagramsLeaveRoomForTheirHeader) {
    auto request = make_message<VyxVyxtpRpcConnectTestParam>();
    request.eid = text_field("cam");
    VYX_SET(request, session, 9);
    expect_packed(vyxtp_pack_rpc_connect_test_param(request, out), "00000000 00000000 0A03'cam' 1009");
}

TEST_F(Pack, FailsWhenTheLengthWouldNotFitAnInt) {
    auto request = make_message<VyxVyxtpAppCmdRemoteConfigRequest>();
    VYX_SET(request, data, as_bytes("x"));
    expect_packed(vyxtp_pack_app_cmd_remote_config_request(request, out), "1201'x'");

    request.data.len = INT_MAX;
    EXPECT_EQ(vyxtp_pack_app_cmd_remote_config_request(request, out), -1);
    EXPECT_TRUE(out.empty());
}

TEST_F(Pack, IntoTheCallersMemoryOnlyWhenItFits) {
    auto header = make_message<VyxVyxtpMessageHeader>();
    VYX_SET(header, service_id, 1);
    VYX_SET(header, playload, 1000);

    test::Bytes room(9, 0xEE);
    EXPECT_EQ(pack_prefixed_into(header, ByteSpan(room).first(8)), -1);
    EXPECT_THAT(room, testing::Each(0xEE));
    EXPECT_EQ(pack_prefixed_into(header, room), 9);
    EXPECT_EQ(room, hex("00000005 0801 10E807"));
    expect_packed(vyxtp_pack_message_header(header, out), "00000005 0801 10E807");
}

}  // namespace
}  // namespace vyx
