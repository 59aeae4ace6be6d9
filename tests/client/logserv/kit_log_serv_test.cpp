// The service as the kit runs it: from the init to the release.
#include <string>

#include "client/logserv/log_serv.h"
#include "kernel/config.h"
#include "kernel/log.h"
#include "net/loopback.h"
#include "vyx_client.h"
#include "wire/message.h"

namespace vyx {
namespace {

TEST(KitLogServ, ServesFromTheInitToTheRelease) {
    const test::TempDir work_dir;
    vyx_config_set_path_for_test(work_dir.path("vyxoral.ini"));
    test::write_file(work_dir.path("vyxoral.ini"), "[adk]\nlog_serv_peer=127.0.0.1\n");
    vyx_log_serv_set_port_for_test(0);  // the real one may be another test's
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(vyxc_init_sdk(work_dir.path().c_str(), 0, "test", 7, "CN"), 0);
        vyxc_enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
        const uint16_t port = vyx_log_serv_port(kKindAdk);
        ASSERT_NE(port, 0);

        const auto tool = test::bound(SocketType::kDatagram, "127.0.0.1");
        const test::Bytes registration = test::hex("01070201 00000004 0A020802");
        ASSERT_EQ(vyx_socket_sendto(tool.get(), registration, test::loopback(port), 0), 8 + 4);
        ASSERT_TRUE(test::eventually([] { return vyx_log_serv_level(kKindAdk) == VYXC_LOG_INFO; }));

        vyxc_set_mtu(1200);  // an export, which logs its call
        test::Bytes packet(65536);
        vyx_sock_addr_t from;
        const int size = vyx_socket_recvfrom(tool.get(), packet, from, 10'000);
        ASSERT_GT(size, 8);
        const auto message = unpack<VyxVyxtpLogServiceMessage>(ByteView(packet).subspan(8, size - 8));
        ASSERT_TRUE(message && message->log_msg && message->log_msg->log);
        EXPECT_THAT(message->log_msg->log, testing::HasSubstr("vyxc_set_mtu(1200)"));

        vyxc_release_sdk();
        EXPECT_EQ(vyx_log_serv_port(kKindAdk), 0);
        EXPECT_EQ(vyx_log_serv_level(kKindAdk), VYXC_LOG_NONE);
    }
}

}  // namespace
}  // namespace vyx
