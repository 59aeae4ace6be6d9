// The hole-punching datagram against bytes written out by hand.
#include "p2p/message.h"

#include "support/support.h"

namespace vyx {
namespace {

using test::hex;
using test::to_hex;

// 'VYX-123456-ABCDE' padded to 32 bytes.
constexpr const char* kEidField = "'VYX-123456-ABCDE' 00000000 00000000 00000000 00000000";

std::string request_hex(const char* type_and_session, const char* role_and_rest) {
    return std::string("01090300 0000002C 2710 ") + type_and_session + kEidField + role_and_rest;
}

TEST(P2pMessage, RequestIsTheHeaderMagicTypeSessionEidAndRole) {
    const auto request = p2p_write_request(0x0A0B0C0D, p2p_eid("VYX-123456-ABCDE"), 2);
    EXPECT_EQ(to_hex(request), to_hex(hex(request_hex("6001 0A0B0C0D", "02 000000"))));
}

TEST(P2pMessage, EidIsCutAndPaddedTo32Bytes) {
    EXPECT_EQ(to_hex(p2p_eid("AB")),
              to_hex(hex("'AB' 0000 00000000 00000000 00000000 00000000 00000000 00000000 "
                         "00000000")));
    EXPECT_EQ(to_hex(p2p_eid(std::string(40, 'x'))), to_hex(test::Bytes(32, 'x')));
}

TEST(P2pMessage, Parses) {
    const P2pEid eid = p2p_eid("VYX-123456-ABCDE");
    const struct {
        std::string hex;
        std::optional<P2pMessage> parsed;
    } cases[] = {
        {request_hex("6001 0A0B0C0D", "01 000000"), P2pMessage{P2pType::kRequest, 0x0A0B0C0D, eid, 1}},
        {request_hex("6002 FFFFFFFF", "02 000000"), P2pMessage{P2pType::kResponse, 0xFFFFFFFF, eid, 2}},
        // A peer that leaves out the role, and one that sends more than it needs.
        {request_hex("6001 00000001", ""), P2pMessage{P2pType::kRequest, 1, eid, 0}},
        {request_hex("6001 00000001", "02"), P2pMessage{P2pType::kRequest, 1, eid, 2}},
        {request_hex("6001 00000001", "02 000000 DEADBEEF"), P2pMessage{P2pType::kRequest, 1, eid, 2}},
        // The length word is not judged.
        {"01090300 00000000 2710 6001 00000001" + std::string(kEidField) + "01 000000",
         P2pMessage{P2pType::kRequest, 1, eid, 1}},
        {"01070300 0000002C 2710 6001 00000001" + std::string(kEidField) + "01 000000", std::nullopt},
        {"01090301 0000002C 2710 6001 00000001" + std::string(kEidField) + "01 000000", std::nullopt},
        {"02090300 0000002C 2710 6001 00000001" + std::string(kEidField) + "01 000000", std::nullopt},
        {"01090400 0000002C 2710 6001 00000001" + std::string(kEidField) + "01 000000", std::nullopt},
        {"01090300 0000002C 2711 6001 00000001" + std::string(kEidField) + "01 000000", std::nullopt},
        {"01090300 0000002C 2710 6003 00000001" + std::string(kEidField) + "01 000000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(p2p_parse(hex(c.hex)), c.parsed);
    }
    // One byte short of the eid's end.
    test::Bytes cut = hex(request_hex("6001 00000001", ""));
    cut.pop_back();
    EXPECT_EQ(p2p_parse(cut), std::nullopt);
}

}  // namespace
}  // namespace vyx
