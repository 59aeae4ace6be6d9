#include "client/worker/directory.h"

#include "answers.h"
#include "client/worker/client_worker.h"
#include "client/worker/kvr_table.h"
#include "client/worker/local_addrs.h"
#include "kernel/error.h"

namespace vyx::test {
namespace {

using ::testing::ElementsAre;

TEST(ServerEntry, IsFilledFromAWireAddress) {
    Answers make;
    const std::string long_eid(70, 'e');
    const struct {
        const char* what;
        Vyxp__Base__Address* address;
        const char* eid;
        std::string name, host;
    } cases[] = {
        {"name", make.hostname("kvr.example"), "kvr-1", "kvr-1", "kvr.example"},
        {"IPv4", make.ip(AddressFamily::kIpv4, {192, 168, 1, 2}), nullptr, "", "192.168.1.2"},
        {"IPv4 cut short", make.ip(AddressFamily::kIpv4, {192, 168, 1}), "x", "x", ""},
        {"IPv6", make.ip(AddressFamily::kIpv6, hex("fe80 0000 0000 0000 0000 0000 0000 0001")),
         long_eid.c_str(), long_eid.substr(0, 63), "fe80::1"},
        {"IPv6 as four bytes", make.ip(AddressFamily::kIpv6, {1, 2, 3, 4}), "x", "x", ""},
        {"nothing chosen", &make.make<Vyxp__Base__Address>(), "x", "x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vyx_server_entry_t entry;
        copy_text(entry.host, "stale");
        vyx_sdk_set_server_entry(&entry, c.eid, c.address, 7000, 8000);
        EXPECT_EQ(entry.name_text(), c.name);
        EXPECT_EQ(entry.host_text(), c.host);
        EXPECT_EQ(entry.port, 7000u);
        EXPECT_EQ(entry.second_port, 8000u);
    }

    vyx_server_entry_t untouched;
    copy_text(untouched.host, "kept");
    vyx_sdk_set_server_entry(&untouched, "x", nullptr, 1, 1);
    vyx_sdk_set_server_entry(nullptr, "x", make.hostname("h"), 1, 1);
    EXPECT_EQ(untouched.host_text(), "kept");
}

TEST(KvrRequest, FramesItsBody) {
    auto request = make_message<Vyxpkvr__Adk__GetDsidxReq>();
    VYX_SET(request, msg_id, 0x1234u);
    request.country_code = text_field("cn");
    Buffer out;
    EXPECT_EQ(_vyxc_pack_kvr_get_dsidx_req(request, out), 15);
    EXPECT_EQ(to_hex(out), to_hex(hex("01010101 00000007  08 B424  12 02 'cn'")));

    EXPECT_TRUE(_vyxc_unpack_kvr_get_dsidx_resp(hex("01010102 00000002  28 07")));
    const struct {
        const char* what;
        const char* hex;
    } refused[] = {
        {"a request", "01010101 00000002  28 07"},
        {"another service", "01020102 00000002  28 07"},
        {"another version", "02010102 00000002  28 07"},
        {"longer than its header says", "01010102 00000001  28 07"},
        {"shorter", "01010102 00000003  28 07"},
        {"no header", "010101"},
        {"a body that does not decode", "01010102 00000002  28 FF"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(_vyxc_unpack_kvr_get_dsidx_resp(hex(c.hex)));
    }
}

TEST(KvrRequest, WritesOnlyHostsIntoTheUrl) {
    const struct {
        const char* host;
        std::optional<std::string> url;
    } cases[] = {
        {"kvr.example", "http://kvr.example:35553/get_dsidx"},
        {"10.1.2.3", "http://10.1.2.3:35553/get_dsidx"},
        {"2001:db8::1", "http://[2001:db8::1]:35553/get_dsidx"},
        {"", std::nullopt},
        {"kvr.example/admin?", std::nullopt},
        {"kvr.example\r\nX-Injected: 1", std::nullopt},
        {"a b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        vyx_server_entry_t entry{.port = 35553};
        copy_text(entry.host, c.host);
        EXPECT_EQ(kvr_request_url(entry), c.url);
    }
}

TEST(ClientKvr, IsReplacedAsAWhole) {
    const char* hosts[] = {"a.example", "b.example", nullptr};
    EXPECT_EQ(_vyxc_set_client_kvr(hosts, 2, 0), 0);
    KvrTable table = vyx_client_kvr_table();
    EXPECT_EQ(table[0].host_text(), "a.example");
    EXPECT_EQ(table[1].port, 35553u);
    for (int i = 2; i < kClientKvrCount; ++i) EXPECT_EQ(table[i].host_text(), "") << i;

    EXPECT_EQ(_vyxc_set_client_kvr(hosts, 3, 80), VYXC_ERR_INVALID_PARAM);
    table = vyx_client_kvr_table();
    EXPECT_EQ(table[1].port, 80u);  // those before the null host stay
    EXPECT_EQ(table[2].host_text(), "");

    const std::string long_host(300, 'h');
    const char* one[] = {long_host.c_str()};
    EXPECT_EQ(_vyxc_set_client_kvr(one, 1, 1), 0);
    EXPECT_EQ(vyx_client_kvr_table()[0].host_text(), long_host.substr(0, 255));
}

// Regions 7 (current) and 9, each with dsidx servers in both lists.
void install_directory() {
    auto table = make_region_table(2);
    ASSERT_TRUE(table);
    table->current = 0;
    const auto fill = [](vyx_region_t& region, uint32_t code, const char* host_1st, const char* host_2nd) {
        region.code = code;
        region.dsidx_1st.count = 1;
        copy_text(region.dsidx_1st.items[0].host, host_1st);
        copy_text(region.dsidx_1st.items[0].name, std::string(host_1st) + "-eid");
        region.dsidx_2nd.count = 1;
        copy_text(region.dsidx_2nd.items[0].host, host_2nd);
        copy_text(region.dsidx_2nd.items[0].name, std::string(host_2nd) + "-eid");
        region.ets.count = 1;
        copy_text(region.kvr_in_use.name, "kvr-" + std::to_string(code));
    };
    fill(table->items[0], 7, "10.0.0.1", "shared");
    fill(table->items[1], 0x10009, "shared", "10.0.0.2");
    DirectoryAccess().replace(std::move(*table));
}

TEST(Directory, HandsOutCopiesByRegionCode) {
    EXPECT_FALSE(_vyxc_directory_known());
    EXPECT_EQ(_vyxc_get_region_ets_list(0).count, 0);
    EXPECT_EQ(_vyxc_get_region_kvr_entry(0), std::nullopt);
    std::array<uint16_t, 4> codes{};
    EXPECT_EQ(_vyxc_get_region_code_list(codes), 0);

    install_directory();
    EXPECT_TRUE(_vyxc_directory_known());
    EXPECT_EQ(_vyxc_get_region_ets_list(0).count, 1);
    EXPECT_EQ(_vyxc_get_region_ets_list(8).count, 0);
    EXPECT_EQ(_vyxc_get_region_kvr_entry(0x10009)->name_text(), "kvr-65545");
    EXPECT_EQ(_vyxc_get_region_kvr_entry(0)->name_text(), "kvr-7");

    vyx_server_list_t first, second;
    _vyxc_get_region_dsidx_lists(0x10009, first, second);
    EXPECT_EQ(first.items[0].host_text(), "shared");
    EXPECT_EQ(second.items[0].host_text(), "10.0.0.2");
    _vyxc_get_region_dsidx_lists(3, first, second);
    EXPECT_EQ(first.count + second.count, 0);

    EXPECT_EQ(_vyxc_find_dsidx_eid_by_host(0, "10.0.0.2"), "10.0.0.2-eid");  // in another region
    EXPECT_EQ(_vyxc_find_dsidx_eid_by_host(0x10009, "shared"), "shared-eid");
    EXPECT_EQ(_vyxc_find_dsidx_eid_by_host(0, "10.0.0.3"), "");
    EXPECT_EQ(_vyxc_find_dsidx_eid_by_host(0, "10.0.0"), "");

    EXPECT_EQ(_vyxc_get_region_code_list(codes), 2);
    EXPECT_THAT(std::span(codes).first(2), ElementsAre(7, 9));
    EXPECT_EQ(_vyxc_get_region_code_list(std::span(codes).first(1)), 1);

    DirectoryAccess().clear();
    EXPECT_FALSE(_vyxc_directory_known());
}

// The worker replaces the directory while application threads read it.
TEST(Directory, IsSafeToReadWhileItIsReplaced) {
    std::atomic<bool> done = false;
    std::thread reader([&] {
        while (!done) {
            vyx_server_list_t first, second;
            _vyxc_get_region_dsidx_lists(0, first, second);
            EXPECT_LE(first.count, 1);
            _vyxc_find_dsidx_eid_by_host(0, "shared");
        }
    });
    for (int i = 0; i < 2000; ++i) install_directory();
    done = true;
    reader.join();
}

TEST(LocalAddrs, ChoosesByAdapterAndLeavesOutLoopback) {
    const auto ip = [](const char* text) { return *platform::parse_address(text); };
    const std::vector<platform::Adapter> adapters = {
        {"lo", {0, 0, 0, 0, 0, 0}, {ip("127.0.0.1"), ip("::1")}},
        {"eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {ip("192.168.1.5"), ip("fe80::5")}},
        {"wlan0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F}, {ip("10.0.0.5")}},
    };
    std::array<vyx_sock_addr_t, 16> out;
    const auto chosen = [&](size_t max, const char* filter, bool keep_loopback) {
        const int count = select_local_addrs(adapters, std::span(out).first(max), filter, keep_loopback);
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) texts.push_back(platform::host_text(out[i]));
        return texts;
    };
    EXPECT_THAT(chosen(16, nullptr, false), ElementsAre("192.168.1.5", "fe80::5", "10.0.0.5"));
    EXPECT_THAT(chosen(16, "", true), ElementsAre("127.0.0.1", "::1", "192.168.1.5", "fe80::5", "10.0.0.5"));
    EXPECT_THAT(chosen(2, nullptr, true), ElementsAre("127.0.0.1", "::1"));
    EXPECT_THAT(chosen(16, "00-1A-2b-3c-4d-5E", false), ElementsAre("192.168.1.5", "fe80::5"));
    EXPECT_THAT(chosen(16, "00-00-00-00-00-00", false), ElementsAre());
    EXPECT_THAT(chosen(16, "00:1a:2b:3c:4d:5e", false), ElementsAre());
}

TEST(LocalAddrs, FindsThisMachinesLoopback) {
    std::array<vyx_sock_addr_t, kMaxLocalAddrs> out;
    const int count = vyx_sdk_get_local_addrs(out, nullptr, true);
    ASSERT_GE(count, 1);
    EXPECT_THAT(std::span(out).first(count), ::testing::Contains(*platform::parse_address("127.0.0.1")));
    if (network_is_private()) {
        EXPECT_EQ(vyx_sdk_get_local_addrs(out, nullptr, false), 0);
    }
}

}  // namespace
}  // namespace vyx::test
