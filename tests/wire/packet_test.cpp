#include "wire/packet.h"

#include "support/support.h"

namespace vyx {
namespace {

using test::hex;
using test::to_hex;

TEST(Packet, HeaderMatchesItsBytes) {
    const vyx_pkg_header_t header = {kPkgVersion, PkgService::kLan, 4, PkgMethod::kResponse, 0x8A0B0C0D};
    std::array<uint8_t, kPkgHeaderSize> bytes{};
    EXPECT_EQ(vyxtp_write_pkg_header(bytes, header), 8);
    EXPECT_EQ(to_hex(bytes), "010704028A0B0C0D");
    EXPECT_EQ(vyxtp_read_pkg_header(hex("01 07 04 02 8A0B0C0D FF")), header);
    EXPECT_EQ(vyxtp_read_pkg_header(hex("01 07 04 02 8A0B0C")), std::nullopt);
}

TEST(Packet, PacksTheAnswerToARelaysPush) {
    auto answer = make_message<Vyxpmts__Adkp__PushMsgToSDKResp>();
    VYX_SET(answer, msg_id, 5);
    VYX_SET(answer, session_id, 300);
    VYX_SET(answer, resp_code, VYXPMTS__BASE__RESP_CODE__RC_SUCCESS);
    Buffer out;
    EXPECT_EQ(_vyxc_pack_mts_push_msg_to_sdk_resp(answer, out), 15);
    EXPECT_EQ(to_hex(out), to_hex(hex("01 04 05 02 00000007 0805 10AC02 1800")));
}

TEST(Packet, ReadsARelaysPush) {
    test::LeakCheck leaks;
    const auto push = _vyxc_unpack_mts_push_msg_to_sdk_ntfy(hex("01 04 05 03 00000007 0805 10AC02 1801"));
    ASSERT_TRUE(push);
    EXPECT_EQ(push->msg_id, 5u);
    EXPECT_EQ(push->session_id, 300u);
    EXPECT_EQ(number_of(push->msg_code), 1);
    EXPECT_TRUE(_vyxc_unpack_mts_push_msg_to_sdk_ntfy(hex("01 04 05 03 00000000")));
}

TEST(Packet, RejectsAnythingButTheExactKindAndLength) {
    for (const char* packet : {
             "01 04 05 03 000000",              // no whole header
             "02 04 05 03 00000002 0805",       // version
             "01 05 05 03 00000002 0805",       // service
             "01 04 03 03 00000002 0805",       // type
             "01 04 05 02 00000002 0805",       // method
             "01 04 05 03 00000003 0805",       // cut short
             "01 04 05 03 00000002 0805 1001",  // bytes behind the body
             "01 04 05 03 FFFFFFFF 0805",       // a length that overflows when the header is added
             "01 04 05 03 00000002 0885",       // a body that does not decode
         }) {
        EXPECT_FALSE(_vyxc_unpack_mts_push_msg_to_sdk_ntfy(hex(packet))) << packet;
    }
}

}  // namespace
}  // namespace vyx
