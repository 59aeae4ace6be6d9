// The trans port's mapping on a real gateway (scripts/upnp-gateway), as the kit makes it from init to
// release and offers it for a direct path.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "client/api/kit_fixture.h"
#include "client/cloud/conn_service.h"
#include "kernel/log.h"
#include "net/upnp_lan.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class KitUpnp : public KitTest {
protected:
    void SetUp() override {
        if (!upnp_gateway_available())
            GTEST_SKIP() << "no UPnP gateway: these cases run under scripts/upnp-gateway";
        ASSERT_TRUE(upnp_gateway("start"));
        table_.emplace();
        ASSERT_TRUE(table_->reached());
    }
    void TearDown() override {
        KitTest::TearDown();
        vyxc_enable_upnp(1);
    }

    // What the kit offers a peer, as the connection layer asks for it.
    static TransInfo offered() {
        TransInfo info;
        const auto provider = vyx_sdk_ctx(kKindAdk).trans_info_proc.load();
        EXPECT_TRUE(provider);
        if (provider) {
            EXPECT_EQ(provider(0, "DEV1", info), 0);
        }
        return info;
    }

    std::optional<GatewayTable> table_;
};

TEST_F(KitUpnp, TheTransPortIsMappedAndOfferedAndTheMappingOutlivesTheRelease) {
    init();
    const LogCapture log;
    const int port = _vyxc_conn_service_trans_port();
    TransInfo info;
    ASSERT_TRUE(eventually([&] { return (info = offered()).upnp.count == 1; }));
    const vyx_sock_addr_t mapped = info.upnp.items[0];
    EXPECT_EQ(platform::host_text(mapped), kOutsideAddress);
    const auto entry = table_->udp(mapped.port);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->client, kHostAddress);
    EXPECT_EQ(entry->internal_port, port);
    EXPECT_EQ(entry->description, "test");  // what the fixture's init names its mappings
    EXPECT_THAT(log.text(), HasSubstr("upnp get mapping " + std::to_string(port) + " -> " + kOutsideAddress +
                                      ":" + std::to_string(mapped.port)));
    // The LAN address is offered beside it, with the trans port.
    std::vector<std::string> candidates;
    for (const vyx_sock_addr_t& candidate : info.candidates.view()) {
        candidates.push_back(platform::host_text(candidate) + ":" + std::to_string(candidate.port));
    }
    EXPECT_THAT(candidates, Contains(std::string(kHostAddress) + ":" + std::to_string(port)));

    vyxc_release_sdk();
    // It stays for its lease, for a kit started again to find.
    EXPECT_TRUE(table_->udp(mapped.port));
}

TEST_F(KitUpnp, WithUpnpOffTheTransPortIsNeitherMappedNorOffered) {
    vyxc_enable_upnp(0);
    init();
    // An absence has no moment to wait for. The manager would begin an update within one pass of
    // 100 ms, and the gateway answers on the same host; this is several.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_THAT(table_->entries(), IsEmpty());
    EXPECT_EQ(offered().upnp.count, 0u);
}

}  // namespace
}  // namespace vyx::test
