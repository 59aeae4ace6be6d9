// The port-mapping manager against a real gateway: miniupnpd on a LAN of the test's own, which
// scripts/upnp-gateway makes for each case and lets the case start, mute and stop.
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "net/upnp.h"
#include "net/upnp_lan.h"
#include "support/support.h"

namespace vyx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kDescription = "vyx test camera";
constexpr uint16_t kPort = 40001;
constexpr int64_t kQuarterHourMs = 15 * 60 * 1000;

class UpnpGateway : public ::testing::Test {
protected:
    void SetUp() override {
        // ctest runs them so; the script says why when it cannot make the gateway's LAN.
        if (!upnp_gateway_available())
            GTEST_SKIP() << "no UPnP gateway: these cases run under scripts/upnp-gateway";
    }

    void TearDown() override { vyx_upnp_uninit(); }

    [[nodiscard]] static bool gateway(const std::string& command) { return upnp_gateway(command); }

    // A gateway that has started and answers.
    [[nodiscard]] bool start_gateway(const std::string& how = "") {
        if (!gateway("start " + how)) return false;
        table_.emplace();
        return table_->reached();
    }

    const GatewayTable& table() const { return *table_; }

    static std::optional<vyx_sock_addr_t> mapped(uint16_t port = kPort) {
        std::optional<vyx_sock_addr_t> address;
        EXPECT_TRUE(eventually([&] { return (address = vyx_upnp_get_mapped_addr(port)).has_value(); }));
        return address;
    }

    static size_t count(const std::string& text, const std::string& part) {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    }

private:
    std::optional<GatewayTable> table_;
};

// The mappings outlive the kit for their lease, so that a kit started again within it makes no new one.
TEST_F(UpnpGateway, MapsEachPortWithItsDescriptionAndFindsItAgainAfterARestart) {
    ASSERT_TRUE(start_gateway());
    LogCapture log;
    ASSERT_EQ(vyx_upnp_init(kDescription), 0);
    ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
    ASSERT_EQ(vyx_upnp_add_port(kPort + 1), 0);
    const auto first = mapped(kPort);
    const auto second = mapped(kPort + 1);
    ASSERT_TRUE(first && second);

    for (const auto& [address, port] : {std::pair(*first, kPort), std::pair(*second, uint16_t(kPort + 1))}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(platform::host_text(address), kOutsideAddress);
        EXPECT_GE(address.port, 30000);
        EXPECT_LE(address.port, 59999);
        const auto entry = table().udp(address.port);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->client, kHostAddress);
        EXPECT_EQ(entry->internal_port, port);
        EXPECT_EQ(entry->description, kDescription);
        EXPECT_GT(entry->lease_s, 86000);
        EXPECT_LE(entry->lease_s, 86340);
        EXPECT_THAT(log.text(),
                    HasSubstr("upnp map " + std::string(kHostAddress) + ":" + std::to_string(port) + " to " +
                              kOutsideAddress + ":" + std::to_string(address.port)));
    }

    vyx_upnp_uninit();
    EXPECT_FALSE(vyx_upnp_get_mapped_addr(kPort));
    EXPECT_EQ(table().entries().size(), 2u);

    LogCapture again;
    ASSERT_EQ(vyx_upnp_init(kDescription), 0);
    ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
    const auto found = mapped(kPort);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, first->port);
    EXPECT_TRUE(again.contains("upnp map exist"));
    EXPECT_EQ(table().entries().size(), 2u);
}

TEST_F(UpnpGateway, ReusesOnlyAUdpMappingOfThePort) {
    ASSERT_TRUE(start_gateway());
    const struct {
        const char* protocol;
        bool reused;
    } cases[] = {
        {"UDP", true}, {"TCP", false},  // same ports, but the port's datagrams would not pass it
    };
    constexpr uint16_t kTheirs = 45001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        LogCapture log;
        ASSERT_EQ(table().add(c.protocol, kTheirs, kPort), 0);
        ASSERT_EQ(vyx_upnp_init(kDescription), 0);
        ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
        const auto address = mapped();
        ASSERT_TRUE(address);

        const auto entry = table().udp(address->port);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->internal_port, kPort);
        if (c.reused) {
            EXPECT_EQ(address->port, kTheirs);
        }
        EXPECT_EQ(log.contains("upnp map exist"), c.reused);
        vyx_upnp_uninit();
        table().remove(c.protocol, kTheirs);
        if (!c.reused) table().remove("UDP", address->port);  // the kit's own, which stays for its lease
        EXPECT_THAT(table().entries(), IsEmpty());
    }
}

TEST_F(UpnpGateway, MapsAgainOnRequestAndEveryQuarterHour) {
    ASSERT_TRUE(start_gateway());
    LogCapture log;
    ASSERT_EQ(vyx_upnp_init(kDescription), 0);
    ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
    auto address = mapped();
    ASSERT_TRUE(address);

    // Adding the port again forgets its mapping until the gateway has been asked again, which still has it.
    ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
    EXPECT_FALSE(vyx_upnp_get_mapped_addr(kPort));
    const auto again = mapped();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port, address->port);
    EXPECT_TRUE(log.contains("upnp map exist"));

    // A gateway that lost the mapping gets a new one: on request, and at the refresh.
    for (const auto& ask : {+[] { vyx_upnp_request_update(); }, +[] { vyx_clock_shift(kQuarterHourMs); }}) {
        ASSERT_EQ(table().remove("UDP", address->port), 0);
        ask();
        std::optional<GatewayTable::Entry> entry;
        ASSERT_TRUE(eventually([&] { return (entry = table().udp_to(kPort)).has_value(); }));
        ASSERT_TRUE(eventually([&] {
            address = vyx_upnp_get_mapped_addr(kPort);
            return address && address->port == entry->external_port;
        }));
    }
}

TEST_F(UpnpGateway, MapsNothingWhileDisabled) {
    ASSERT_TRUE(start_gateway());
    LogCapture log;
    vyx_upnp_enable(false);
    ASSERT_EQ(vyx_upnp_init(kDescription), 0);
    ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
    vyx_upnp_request_update();
    vyx_clock_shift(kQuarterHourMs);
    // An absence has no moment to wait for. An update would begin within one pass of 100 ms; this is
    // several.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_THAT(log.text(), Not(HasSubstr("vyx upnp update mapping")));
    EXPECT_THAT(table().entries(), IsEmpty());
    EXPECT_FALSE(vyx_upnp_get_mapped_addr(kPort));

    vyx_upnp_enable(true);
    EXPECT_TRUE(mapped());
}

TEST_F(UpnpGateway, TriesFivePortsOfAGatewayThatRefusesThem) {
    ASSERT_TRUE(start_gateway("refusing"));
    LogCapture log;
    ASSERT_EQ(vyx_upnp_init(kDescription), 0);
    ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
    ASSERT_TRUE(eventually([&] { return log.contains("upnp map failed, lan_addr:192.168.77.2:40001"); }));
    EXPECT_EQ(
        count(log.text(), "upnp add port mapping failed, pri_addr=192.168.77.2, pri_por=40001, pub_port="),
        5);
    EXPECT_FALSE(vyx_upnp_get_mapped_addr(kPort));
    EXPECT_THAT(table().entries(), IsEmpty());
}

// Such a gateway answers the question with an empty address.
TEST_F(UpnpGateway, OffersNoMappingOfAGatewayWithoutAnOutsideAddress) {
    ASSERT_TRUE(start_gateway("unaddressed"));
    LogCapture log;
    ASSERT_EQ(vyx_upnp_init(kDescription), 0);
    ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
    ASSERT_TRUE(eventually([&] { return log.contains("upnp get pub addr failed"); }));
    EXPECT_FALSE(vyx_upnp_get_mapped_addr(kPort));
    EXPECT_THAT(table().entries(), IsEmpty());
}

// A search that the gateway misses changes nothing that is known; once it is back, the next update finds
// or makes the mapping on it.
TEST_F(UpnpGateway, KeepsWhatItKnowsOfAGatewayThatHasGoneAndMapsAgainWhenItIsBack) {
    LeakCheck leaks;
    ASSERT_TRUE(start_gateway());
    LogCapture log;
    ASSERT_EQ(vyx_upnp_init(kDescription), 0);
    ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
    const auto before = mapped();
    ASSERT_TRUE(before);

    ASSERT_TRUE(gateway("stop"));
    vyx_upnp_request_update();
    ASSERT_TRUE(eventually([&] { return log.contains("upnp can not find net device"); }));
    EXPECT_EQ(vyx_upnp_get_mapped_addr(kPort), before);

    ASSERT_TRUE(start_gateway());
    LogCapture again;
    vyx_upnp_request_update();
    ASSERT_TRUE(eventually([&] { return again.contains("upnp map "); }));
    const auto address = vyx_upnp_get_mapped_addr(kPort);
    ASSERT_TRUE(address);
    const auto entry = table().udp(address->port);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->internal_port, kPort);
    vyx_upnp_uninit();
}

// The release cannot wait for a worker that hangs on the gateway, and leaves it to finish on its own share.
TEST_F(UpnpGateway, ReleaseFreesNothingThatAHangingWorkerUses) {
    ASSERT_TRUE(start_gateway());
    {
        LeakCheck leaks;  // which waits for the worker to give its share back
        ASSERT_TRUE(gateway("mute"));
        LogCapture log;
        ASSERT_EQ(vyx_upnp_init(kDescription), 0);
        ASSERT_EQ(vyx_upnp_add_port(kPort), 0);
        ASSERT_TRUE(eventually([&] { return log.contains("vyx upnp update mapping"); }));
        vyx_upnp_uninit();
        EXPECT_TRUE(log.contains("wait work thread timeout"));
        // Let the worker through: it finds itself stopped.
        ASSERT_TRUE(gateway("unmute"));
    }
    EXPECT_THAT(table().entries(), IsEmpty());
}

}  // namespace
}  // namespace vyx::test
