#include "net/nat64.h"

#include "kernel/clock.h"
#include "net/loopback.h"

namespace vyx::test {
namespace {

using Addresses = std::vector<vyx_sock_addr_t>;

const vyx_sock_addr_t kLiteral = address("192.168.1.10", 80);
const vyx_sock_addr_t kMapped = address("64:ff9b::c0a8:10a", 80);
const vyx_sock_addr_t kSynthesised = address("64:ff9b::203.0.113.5");

struct Network {
    Addresses answers;
    std::optional<Addresses> own;
    std::vector<std::string> probed;

    NameService names{[this](const char* host, AddressFamily family) {
                          EXPECT_EQ(family, AddressFamily::kNone);
                          probed.push_back(host);
                          return answers;
                      },
                      [this] { return own; }};
    Nat64 nat64{names};
};

TEST(Nat64, MapsOnlyWhereThereIsNoIpv4AtAll) {
    const auto v6 = address("2001:db8::2");
    const struct {
        const char* network;
        Addresses answers;
        std::optional<Addresses> own;
        vyx_sock_addr_t expected;
    } cases[] = {
        {"IPv6 only", {kSynthesised}, Addresses{v6, address("127.0.0.1"), address("169.254.3.4")}, kMapped},
        {"dual stack", {kSynthesised}, Addresses{v6, address("10.0.0.2")}, kLiteral},
        {"not link-local", {kSynthesised}, Addresses{v6, address("169.1.0.2")}, kLiteral},
        {"IPv4 answered too", {kSynthesised, address("203.0.113.5")}, Addresses{v6}, kLiteral},
        {"no answer", {}, Addresses{v6}, kLiteral},
        {"adapters unknown", {kSynthesised}, std::nullopt, kLiteral},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        Network network{c.answers, c.own};
        network.nat64.offer_probe_host("probe.example");
        EXPECT_EQ(network.nat64.translate(kLiteral), c.expected);
        EXPECT_EQ(network.nat64.translate(v6), v6);
    }
}

TEST(Nat64, ProbesItsFirstHostEveryTenSeconds) {
    Network network{{kSynthesised}, Addresses{}};
    network.nat64.reprobe_if_due();
    network.nat64.offer_probe_host("first");
    network.nat64.offer_probe_host("second");
    network.answers.clear();
    vyx_clock_shift(5'000);
    network.nat64.reprobe_if_due();
    EXPECT_EQ(network.nat64.translate(kLiteral), kMapped);

    vyx_clock_shift(5'000);
    network.nat64.reprobe_if_due();
    EXPECT_EQ(network.nat64.translate(kLiteral), kLiteral);
    EXPECT_THAT(network.probed, ::testing::ElementsAre("first", "first"));
}

}  // namespace
}  // namespace vyx::test
