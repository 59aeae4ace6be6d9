// What the device is told of where it may be reached, and what it remembers of the traversals that it
// allotted. The move itself needs the process's traversal connector, and is tested end to end against
// vyxsim.
#include "sim/direct_path.h"

#include "support/support.h"

namespace vyx::sim {
namespace {

TEST(DirectPathEndpoint, IsAnIpv4AddressAndAPort) {
    const struct {
        const char* text;
        const char* host;  // null: refused
        uint16_t port;
    } cases[] = {
        {"192.0.2.1:8000", "192.0.2.1", 8000},
        {"127.0.0.1:0", "127.0.0.1", 0},  // the listener's own port
        {"10.0.0.1:65535", "10.0.0.1", 65535},
        {"10.0.0.1:65536", nullptr, 0},
        {"10.0.0.1:", nullptr, 0},
        {"10.0.0.1:80x", nullptr, 0},
        {"10.0.0.1:-1", nullptr, 0},
        {"10.0.0.1", nullptr, 0},
        {":80", nullptr, 0},
        {"camera.example:80", nullptr, 0},  // never looked up
        {"::1:80", nullptr, 0},             // the listener takes IPv4 only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_endpoint(c.text);
        ASSERT_EQ(parsed.has_value(), c.host != nullptr);
        if (!parsed) continue;
        EXPECT_EQ(platform::host_text(*parsed), c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
}

TEST(DirectPathAllotted, KeepsTheNewestEight) {
    AllottedSessions allotted;
    EXPECT_FALSE(allotted.contains(0));
    for (uint32_t session = 1; session <= 9; ++session) allotted.add(session);
    EXPECT_FALSE(allotted.contains(1));
    for (uint32_t session = 2; session <= 9; ++session) EXPECT_TRUE(allotted.contains(session)) << session;
    EXPECT_FALSE(allotted.contains(10));
}

}  // namespace
}  // namespace vyx::sim
