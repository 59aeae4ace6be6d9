// The kernel's account of which IPv6 addresses can be bound, as our adapter list takes it.
#include <net/if.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

#include "platform/adapters.h"
#include "platform/posix/netlink_addresses.h"
#include "platform/socket.h"
#include "support/support.h"

namespace vyx::platform {
namespace {

using test::hex;

// Netlink is in the host's order; these bytes are little-endian, as on every host we build for.
// A header of the right length, numbered 1, before `body`.
test::Bytes message(const char* type_and_flags, const char* body) {
    const test::Bytes rest = hex(body);
    test::Bytes bytes = {static_cast<uint8_t>(16 + rest.size()), 0, 0, 0};
    const test::Bytes middle = hex(type_and_flags);
    bytes.insert(bytes.end(), middle.begin(), middle.end());
    const test::Bytes numbers = hex("01000000 00000000");
    bytes.insert(bytes.end(), numbers.begin(), numbers.end());
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

constexpr const char* kNewAddress = "1400 0200";                               // RTM_NEWADDR, part of a dump
constexpr const char* kFd00_1 = "1400 0100 FD000000000000000000000000000001";  // IFA_ADDRESS
constexpr uint32_t kIndex = 3;

std::array<uint8_t, 16> fd00(uint8_t last) {
    std::array<uint8_t, 16> ip{0xfd};
    ip[15] = last;
    return ip;
}

TEST(NetlinkDump, KeepsOnlyWhatCannotBeBound) {
    const struct {
        const char* what;
        std::string body;  // ifaddrmsg (family, prefix, flags, scope, index) and attributes
        std::vector<InterfaceAddress> found;
    } cases[] = {
        {"tentative", std::string("0A 40 40 00 03000000") + kFd00_1, {{kIndex, fd00(1)}}},
        {"failed", std::string("0A 40 48 00 03000000") + kFd00_1, {{kIndex, fd00(1)}}},
        {"optimistic, so usable", std::string("0A 40 44 00 03000000") + kFd00_1, {}},
        {"permanent", std::string("0A 40 80 00 03000000") + kFd00_1, {}},
        {"IFA_FLAGS over the first eight",
         std::string("0A 40 00 00 03000000 0800 0800 40000000") + kFd00_1,
         {{kIndex, fd00(1)}}},
        {"IFA_FLAGS clearing them", std::string("0A 40 40 00 03000000") + kFd00_1 + "0800 0800 44000000", {}},
        {"IFA_LOCAL is our own, IFA_ADDRESS the peer's",
         std::string("0A 80 40 00 03000000") + kFd00_1 + "1400 0200 FD000000000000000000000000000002",
         {{kIndex, fd00(2)}}},
        {"IPv4 passed over", "02 18 40 00 03000000 0800 0100 C0A80001", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<InterfaceAddress> found;
        EXPECT_EQ(read_address_dump(message(kNewAddress, c.body.c_str()), 1, found), DumpStep::kMore);
        EXPECT_EQ(found, c.found);
    }
}

TEST(NetlinkDump, EndsOnDoneAndFailsOnAnythingUntrustworthy) {
    const test::Bytes done = message("0300 0200", "00000000");
    const test::Bytes tentative =
        message(kNewAddress, (std::string("0A 40 40 00 03000000") + kFd00_1).c_str());
    test::Bytes two = tentative;
    two.insert(two.end(), done.begin(), done.end());
    const test::Bytes cut(tentative.begin(), tentative.end() - 1);
    test::Bytes stale = tentative;
    stale[8] = 2;  // numbered 2, not 1
    test::Bytes interrupted = done;
    interrupted[6] = 0x12;  // NLM_F_MULTI | NLM_F_DUMP_INTR

    const struct {
        const char* what;
        test::Bytes datagram;
        DumpStep step;
        size_t found;
    } cases[] = {
        {"an address, then the end", two, DumpStep::kDone, 1},
        {"the length beyond the datagram", cut, DumpStep::kFailed, 0},
        {"a length below the header", hex("0F000000 1400 0200 01000000 00000000"), DumpStep::kFailed, 0},
        {"a header cut short", hex("2C000000 1400 0200"), DumpStep::kFailed, 0},
        {"an attribute beyond the message",
         message(kNewAddress, "0A 40 40 00 03000000 1800 0100 FD000000000000000000000000000001"),
         DumpStep::kFailed, 0},
        {"an attribute shorter than its header", message(kNewAddress, "0A 40 40 00 03000000 0200 0100"),
         DumpStep::kFailed, 0},
        {"an address of the wrong size", message(kNewAddress, "0A 40 40 00 03000000 0800 0100 FD000000"),
         DumpStep::kFailed, 0},
        {"no address", message(kNewAddress, "0A 40 40 00 03000000"), DumpStep::kFailed, 0},
        {"a body cut short", message(kNewAddress, "0A 40 40 00"), DumpStep::kFailed, 0},
        {"the kernel's refusal", message("0200 0000", "FFFFFFFF 00000000000000000000000000000000"),
         DumpStep::kFailed, 0},
        {"a dump disturbed by a change", interrupted, DumpStep::kFailed, 0},
        {"another request's answer", stale, DumpStep::kMore, 0},
        {"nothing", {}, DumpStep::kMore, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<InterfaceAddress> found;
        EXPECT_EQ(read_address_dump(c.datagram, 1, found), c.step);
        EXPECT_EQ(found.size(), c.found);
    }
}

bool binds(const vyx_sock_addr_t& address) {
    const SocketHandle socket = socket_open(address.family, SocketType::kDatagram, 0);
    const bool bound = socket != kNoHandle && socket_bind(socket, address) == 0;
    if (socket != kNoHandle) socket_close(socket);
    return bound;
}

vyx_sock_addr_t ipv6(const char* text, uint32_t scope = 0) {
    vyx_sock_addr_t address = *parse_address(text);
    address.scope = scope;
    return address;
}

// A veth pair of its own, in a network of its own, so that tests running beside it see none of it. The
// kernel only starts checking an address once its link is up with a peer; the long probe interval keeps
// one without `nodad` tentative for the whole case.
TEST(Adapters, LeaveOutWhatCannotBeBoundYetAndKeepTheLinkScope) {
    struct Seen {
        std::string refusal;
        uint32_t index = 0;
        std::vector<vyx_sock_addr_t> listed;
        bool tentative_binds = true, checked_binds = false;
    } seen;
    // A namespace belongs to the thread that made it, and to the commands that it starts.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            seen.refusal = "no network namespace of its own";
            return;
        }
        const char* commands =
            "ip link add v0 type veth peer name v1 &&"
            " echo 100000 >/proc/sys/net/ipv6/neigh/v0/retrans_time_ms &&"
            " ip link set v0 up && ip link set v1 up &&"
            " ip -6 addr add fd00::1/64 dev v0 &&"
            " ip -6 addr add fd00::2/64 dev v0 nodad &&"
            " ip -6 addr add fe80::1/64 dev v0 nodad";
        if (std::system(commands) != 0) {
            seen.refusal = "no interfaces can be made here";
            return;
        }
        seen.index = if_nametoindex("v0");
        seen.tentative_binds = binds(ipv6("fd00::1"));
        seen.checked_binds = binds(ipv6("fd00::2"));
        for (const Adapter& adapter : adapters().value_or(std::vector<Adapter>{})) {
            if (adapter.name == "v0") seen.listed = adapter.addresses;
        }
    }).join();
    if (!seen.refusal.empty()) GTEST_SKIP() << seen.refusal;

    ASSERT_FALSE(seen.tentative_binds) << "the kernel let a tentative address be bound";
    ASSERT_TRUE(seen.checked_binds);
    // v0's own link-local address is still tentative too, and also left out.
    EXPECT_THAT(seen.listed, ::testing::UnorderedElementsAre(ipv6("fd00::2"), ipv6("fe80::1", seen.index)));
}

}  // namespace
}  // namespace vyx::platform
