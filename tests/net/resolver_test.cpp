#include "net/resolver.h"

#include <future>

#include "kernel/clock.h"
#include "net/host_cache.h"
#include "net/loopback.h"
#include "net/name_service.h"
#include "support/network.h"

namespace vyx::test {
namespace {

using Addresses = std::vector<vyx_sock_addr_t>;

constexpr int kSecond = 1000;
constexpr int kDay = 86'400 * kSecond;
constexpr int kPatient = 2 * kDay;

// The numeric host, or "failed".
std::string resolve(std::string_view host, int limit_ms = kPatient, const RunFlag* caller = nullptr) {
    vyx_sock_addr_t out;
    if (vyx_resol_get_addr(out, host, 8080, limit_ms, caller) != 0) return "failed";
    EXPECT_EQ(out.port, 8080);
    return platform::host_text(out);
}

// Gives the same answers for every name, on a machine without IPv4. Look-ups stand still while a test
// holds `stall`.
struct FakeDns {
    void answer_with(Addresses addresses) {
        Lock lock(mutex);
        answers = std::move(addresses);
    }

    Addresses look_up(AddressFamily family) {
        ++lookups;
        Lock(stall).unlock();
        Lock lock(mutex);
        Addresses found = answers;
        std::erase_if(found, [&](auto& a) { return family != AddressFamily::kNone && a.family != family; });
        ++answered;
        return found;
    }

    vyx_mutex_t stall;
    vyx_mutex_t mutex;
    Addresses answers;
    std::atomic<int> lookups = 0;
    std::atomic<int> answered = 0;
};

class Resolver : public ::testing::Test {
protected:
    void SetUp() override {
        const auto look_up = [dns = dns](const char*, AddressFamily family) { return dns->look_up(family); };
        ASSERT_EQ(vyx_resol_init_with({look_up, [] { return Addresses{}; }}), 0);
    }

    void TearDown() override { vyx_resol_release(); }

    std::future<std::string> start_waiting(int limit_ms, const RunFlag* caller = nullptr) {
        auto result = std::async(std::launch::async, resolve, "name.example", limit_ms, caller);
        EXPECT_TRUE(eventually([&] { return dns->lookups > 0; }));
        return result;
    }

    std::shared_ptr<FakeDns> dns = std::make_shared<FakeDns>();
};

TEST(HostCache, RetriesEachMinuteAndRefreshesEachDay) {
    HostCache cache;
    const auto due_after = [&](int ms) {
        vyx_clock_shift(ms);
        return cache.ask("name").lookup_due;
    };
    EXPECT_TRUE(due_after(0));
    EXPECT_FALSE(due_after(50 * kSecond));
    EXPECT_TRUE(cache.ask("NAME").lookup_due);
    EXPECT_TRUE(due_after(10 * kSecond));

    cache.store("name", address("::2"));
    EXPECT_FALSE(due_after(kDay - 60 * kSecond));
    EXPECT_TRUE(due_after(60 * kSecond));

    EXPECT_FALSE(due_after(-3 * kDay));
    EXPECT_LT(cache.ask("name").age_ms, uint64_t{kDay});
    EXPECT_TRUE(due_after(kDay));
}

TEST(HostCache, PrefersIpv4WhicheverCameLast) {
    HostCache cache;
    cache.store("name", address("::2"));
    EXPECT_EQ(cache.ask("name").address, address("::2"));
    cache.store("name", address("10.0.0.1"));
    cache.store("name", address("::3"));
    EXPECT_EQ(cache.ask("name").address, address("10.0.0.1"));
}

TEST_F(Resolver, AnswersLiteralsAndRefusesOverlongNamesWithoutALookUp) {
    dns->answer_with({address("10.0.0.1")});
    const char* longest = "1111:2222:3333:4444:5555:6666:255.255.255.255";
    EXPECT_EQ(resolve("192.168.1.10"), "192.168.1.10");
    EXPECT_EQ(resolve(longest), "1111:2222:3333:4444:5555:6666:ffff:ffff");
    EXPECT_EQ(resolve(std::string(256, 'a')), "failed");
    EXPECT_EQ(dns->lookups, 0);
    EXPECT_EQ(resolve(std::string(255, 'a')), "10.0.0.1");
}

TEST_F(Resolver, ServesTheOldAddressDuringARefresh) {
    dns->answer_with({address("2001:db8::1"), address("10.0.0.1"), address("10.0.0.9")});
    EXPECT_EQ(resolve("name.example"), "10.0.0.1");

    Lock stalled(dns->stall);
    dns->answer_with({address("10.0.0.2")});
    vyx_clock_shift(kDay);
    EXPECT_EQ(resolve("name.example"), "10.0.0.1");
    stalled.unlock();
    EXPECT_TRUE(eventually([] { return resolve("name.example") == "10.0.0.2"; }));
}

TEST_F(Resolver, TheLimitCountsFromTheFirstTimeANameWasAskedFor) {
    Lock stalled(dns->stall);
    auto first = start_waiting(kDay);
    vyx_clock_shift(kDay);
    EXPECT_EQ(first.get(), "failed");
    EXPECT_EQ(resolve("name.example", kDay), "failed");  // without waiting another day
    EXPECT_EQ(resolve("other.example", -1), "failed");

    dns->answer_with({address("10.0.0.1")});
    stalled.unlock();
    EXPECT_TRUE(eventually([] { return resolve("name.example", 0) == "10.0.0.1"; }));
}

TEST_F(Resolver, AStoppedCallerStopsWaiting) {
    RunFlag caller;
    auto waiting = start_waiting(kPatient, &caller);
    caller.stop();
    EXPECT_EQ(waiting.get(), "failed");
}

TEST_F(Resolver, FollowsTheMachineOntoAnIpv6OnlyNetworkAndBack) {
    dns->answer_with({address("64:ff9b::203.0.113.5")});
    EXPECT_EQ(resolve("name.example"), "64:ff9b::cb00:7105");
    EXPECT_EQ(resolve("192.168.1.10"), "64:ff9b::c0a8:10a");

    dns->answer_with({address("203.0.113.5")});
    vyx_clock_shift(10 * kSecond);
    EXPECT_TRUE(eventually([] { return resolve("192.168.1.10") == "192.168.1.10"; }));
}

TEST_F(Resolver, ALookUpOutlivesTheReleaseAndThenLetsGo) {
    Lock stalled(dns->stall);
    EXPECT_EQ(resolve("name.example", 0), "failed");
    ASSERT_TRUE(eventually([&] { return dns->lookups > 0; }));
    vyx_resol_release();
    EXPECT_EQ(resolve("127.0.0.1"), "failed");

    stalled.unlock();
    EXPECT_TRUE(eventually([&] { return dns.use_count() == 1; }));
    EXPECT_EQ(dns->answered, 3);  // the probe and both families
}

TEST(SystemResolver, FindsLocalhost) {
    if (!network_is_private()) GTEST_SKIP() << "the look-up could reach a name server";
    if (!system_knows_localhost()) GTEST_SKIP() << "this system gives localhost no address (no hosts file)";
    ASSERT_EQ(hold_network(), 0);
    EXPECT_EQ(resolve("localhost", 20 * kSecond), "127.0.0.1");
}

}  // namespace
}  // namespace vyx::test
