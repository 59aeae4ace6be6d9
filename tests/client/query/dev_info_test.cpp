#include <deque>
#include <map>
#include <new>
#include <set>

#include "client/query/query.h"
#include "query_fixture.h"

namespace vyx::test {
namespace {

using Request = Vyxpets__Adk__QueryDevInfoReq;

struct Device {
    std::string name;
    std::string property;  // empty: left out
};

// Answers for each id of the request that it knows, with the msg_id given (the request's when -1).
Handler ets_knowing(std::map<std::string, Device> devices, int64_t msg_id = -1, bool in_pieces = false) {
    return [=](const Bytes& packet) -> Reply {
        const auto request = unpack_packet<Request, kEtsQueryDevInfoReq>(packet);
        if (!request) return {};
        std::deque<Vyxpedk__Base__DevInfo> infos;
        std::vector<Vyxpedk__Base__DevInfo*> list;
        for (size_t i = 0; i < request->n_uoid_eid; ++i) {
            const auto found = devices.find(request->uoid_eid[i]);
            if (found == devices.end()) continue;
            auto& info = infos.emplace_back(make_message<Vyxpedk__Base__DevInfo>());
            info.edk_eid = const_cast<char*>(found->first.c_str());
            info.dev_name = text_field(found->second.name.c_str());
            if (!found->second.property.empty()) info.property = text_field(found->second.property.c_str());
            VYX_SET(info, dev_type, 7u);
            VYX_SET(info, channel_num, 4u);
            list.push_back(&info);
        }
        auto answer = make_message<Vyxpets__Adk__QueryDevInfoRes>();
        VYX_SET(answer, msg_id, msg_id < 0 ? request->msg_id : static_cast<uint32_t>(msg_id));
        answer.n_dev_info = list.size();
        answer.dev_info = list.data();
        const Bytes bytes = packet_of(answer, kEtsQueryDevInfoRes);
        if (!in_pieces) return {bytes};
        return {Bytes(bytes.begin(), bytes.begin() + 5), Bytes(bytes.begin() + 5, bytes.end())};
    };
}

Reply garbage(const Bytes&) {
    return {hex("01050102 00000002 FFFF")};
}

struct Result {
    int filled;
    vyxc_dev_info_list_t list{};
    ~Result() { _vyxc_free_dev_info(&list); }
};

std::unique_ptr<Result> query(const std::vector<std::string>& eids) {
    std::vector<const char*> texts;
    for (const std::string& eid : eids) texts.push_back(eid.c_str());
    auto result = std::make_unique<Result>();
    result->filled = _vyxc_get_dev_info(static_cast<int>(texts.size()), texts.data(), &result->list);
    return result;
}

std::string text(const char* field) {
    return field ? field : "(null)";
}

TEST_F(QueryTest, DevInfoAsksEachRegionOnceAndFillsEveryCopyOfAnId) {
    LeakCheck leaks;
    const std::string a1 = device_id(100, 1), b1 = device_id(200, 2), n1 = device_id(0, 3),
                      unknown = device_id(100, 4);
    const std::string large(40'000, 'p');  // more than the first receive buffer holds
    // An answer in two pieces, with a msg_id of its own: it still ends its exchange.
    FakeTcpServer ets_a("127.0.0.1", ets_knowing({{a1, {"cam-a1", "pa"}}, {n1, {"cam-n1", ""}}}, 999, true));
    FakeTcpServer ets_b("127.0.0.2", ets_knowing({{b1, {"cam-b1", large}}}));
    const auto directory =
        set_directory({{100, {{"127.0.0.1", ets_a.port()}}}, {200, {{"127.0.0.2", ets_b.port()}}}}, 0);

    {
        const auto result = query({a1, n1, b1, a1, unknown});
        EXPECT_EQ(result->filled, 3);
        ASSERT_EQ(result->list.count, 5);
        const vyxc_dev_info_t* records = result->list.list;
        for (int i : {0, 3}) {
            EXPECT_EQ(text(records[i].eid), a1);
            EXPECT_EQ(text(records[i].name), "cam-a1");
            EXPECT_EQ(text(records[i].property), "pa");
            EXPECT_EQ(records[i].dev_type, 7u);
            EXPECT_EQ(records[i].channel_num, 4u);
        }
        EXPECT_EQ(text(records[1].name), "cam-n1");
        EXPECT_EQ(text(records[1].property), "(null)");
        EXPECT_EQ(text(records[2].property), large);
        EXPECT_EQ(text(records[4].eid), unknown);
        EXPECT_EQ(text(records[4].name), "(null)");
        EXPECT_EQ(records[4].dev_type, 0u);
    }

    // The current region's group carries the ids without region, which come first.
    ASSERT_EQ(ets_a.request_count(), 1u);
    EXPECT_EQ(to_hex(ets_a.requests()[0]), to_hex(hex("01050101 0000003A  0801" + id_field(n1) +
                                                      id_field(a1) + id_field(a1) + id_field(unknown))));
    ASSERT_EQ(ets_b.request_count(), 1u);
    EXPECT_EQ(to_hex(ets_b.requests()[0]),
              to_hex(hex("01050101 0000001E  0802" + id_field(n1) + id_field(b1))));
}

TEST_F(QueryTest, DevInfoTriesThreeServersAtMost) {
    const std::string a1 = device_id(100, 1);
    const vyx_socket_ptr refusing = bound(SocketType::kStream, "127.0.0.3");
    FakeTcpServer broken("127.0.0.4", garbage);
    FakeTcpServer good("127.0.0.5", ets_knowing({{a1, {"cam", ""}}}));
    auto directory = set_directory({{100,
                                     {{"127.0.0.3", local_address(refusing).port},
                                      {"127.0.0.4", broken.port()},
                                      {"127.0.0.5", good.port()}}}},
                                   0);
    EXPECT_EQ(query({a1})->filled, 1);
    EXPECT_EQ(good.request_count(), 1u);
    EXPECT_LE(broken.request_count(), 1u);

    // With four that fail, three are asked and the query still returns.
    std::vector<std::unique_ptr<FakeTcpServer>> servers;
    std::vector<ServerSpec> specs;
    for (int i = 0; i < 4; ++i) {
        const std::string host = "127.0.1." + std::to_string(i + 1);
        servers.push_back(std::make_unique<FakeTcpServer>(host, garbage));
        specs.push_back({host, servers.back()->port()});
    }
    directory.reset();
    directory = set_directory({{100, specs}}, 0);
    const auto result = query({a1});
    EXPECT_EQ(result->filled, 0);
    EXPECT_EQ(text(result->list.list[0].name), "(null)");
    size_t asked = 0;
    for (const auto& server : servers) {
        EXPECT_LE(server->request_count(), 1u);
        asked += server->request_count();
    }
    EXPECT_EQ(asked, 3u);
}

// Memory that runs out as a slot asks its next server ends that slot, and the others go on.
TEST_F(QueryTest, DevInfoOutOfMemoryForARetryEndsThatSlotAlone) {
    const LogCapture log;
    const struct HookReset {
        ~HookReset() { g_dev_info_retry_hook = nullptr; }
    } reset;
    const std::string a1 = device_id(100, 1), b1 = device_id(200, 2);
    FakeTcpServer broken("127.0.0.1", garbage);
    FakeTcpServer good("127.0.0.2", ets_knowing({{b1, {"cam-b1", ""}}}));
    const auto directory =
        set_directory({{100, {{"127.0.0.1", broken.port()}}}, {200, {{"127.0.0.2", good.port()}}}}, 0);
    g_dev_info_retry_hook = [] { throw std::bad_alloc(); };
    const auto result = query({a1, b1});
    EXPECT_EQ(result->filled, 1);
    ASSERT_EQ(result->list.count, 2);
    EXPECT_EQ(text(result->list.list[0].name), "(null)");
    EXPECT_EQ(text(result->list.list[1].name), "cam-b1");
    EXPECT_TRUE(log.contains("adk send pack get dev info req failed, ret=-12"));
}

TEST_F(QueryTest, DevInfoLooksForAnIdWithoutRegionInTheOtherRegions) {
    const std::string n1 = device_id(0, 1), c1 = device_id(300, 2);
    FakeTcpServer ets_a("127.0.0.1", ets_knowing({{n1, {"cam-n1", ""}}}));
    FakeTcpServer ets_b("127.0.0.2", ets_knowing({}));
    FakeTcpServer ets_c("127.0.0.3", ets_knowing({{c1, {"cam-c1", ""}}}));
    const auto directory = set_directory({{100, {{"127.0.0.1", ets_a.port()}}},
                                          {200, {{"127.0.0.2", ets_b.port()}}},
                                          {300, {{"127.0.0.3", ets_c.port()}}}},
                                         0);
    const auto result = query({n1, c1});
    EXPECT_EQ(result->filled, 2);
    EXPECT_EQ(text(result->list.list[0].name), "cam-n1");

    // Region 300 has its group, which carried the id without region; the current region is asked for it
    // alone, and region 200 in the second pass.
    ASSERT_EQ(ets_a.request_count(), 1u);
    EXPECT_EQ(to_hex(ets_a.requests()[0]), to_hex(hex("01050101 00000010 0800" + id_field(n1))));
    EXPECT_EQ(ets_c.request_count(), 1u);
    ASSERT_EQ(ets_b.request_count(), 0u);

    const std::string n2 = device_id(0, 3);
    const auto second = query({n2});
    EXPECT_EQ(second->filled, 0);
    // Slot 0 for the current region, then one slot for each other region.
    ASSERT_EQ(ets_b.request_count(), 1u);
    EXPECT_EQ(to_hex(ets_b.requests()[0]), to_hex(hex("01050101 00000010 0801" + id_field(n2))));
    EXPECT_EQ(to_hex(ets_c.requests()[1]), to_hex(hex("01050101 00000010 0802" + id_field(n2))));
}

// More regions than one event service holds sockets: every region is still asked, in both passes.
TEST_F(QueryTest, DevInfoAsksEveryRegionWhenTheyAreMoreThanItCanAskAtOnce) {
    LeakCheck leaks;
    constexpr int kRegions = 70;
    std::vector<std::string> eids;
    std::map<std::string, Device> devices;
    for (int i = 0; i < kRegions; ++i) {
        eids.push_back(device_id(static_cast<uint16_t>(100 + i), static_cast<uint32_t>(i + 1)));
        devices[eids.back()] = {"cam-" + std::to_string(i), ""};
    }
    eids.push_back(device_id(0, 999));  // known nowhere: every other region is asked for it
    FakeTcpServer ets("127.0.0.1", ets_knowing(devices));
    std::vector<RegionSpec> regions;
    for (int i = 0; i < 2 * kRegions; ++i)
        regions.push_back({static_cast<uint32_t>(100 + i), {{"127.0.0.1", ets.port()}}});
    const auto directory = set_directory(regions, 0);

    const auto result = query(eids);
    EXPECT_EQ(result->filled, kRegions);
    for (int i = 0; i < kRegions; ++i) EXPECT_EQ(text(result->list.list[i].name), devices[eids[i]].name) << i;
    // Slots 1 to 70 for the regions' groups, then 71 to 140 for the other regions.
    std::set<uint32_t> msg_ids;
    for (const Bytes& packet : ets.requests()) {
        const auto request = unpack_packet<Request, kEtsQueryDevInfoReq>(packet);
        ASSERT_TRUE(request);
        msg_ids.insert(request->msg_id);
    }
    EXPECT_EQ(ets.request_count(), 2u * kRegions);
    ASSERT_EQ(msg_ids.size(), 2u * kRegions);
    EXPECT_EQ(*msg_ids.begin(), 1u);
    EXPECT_EQ(*msg_ids.rbegin(), 2u * kRegions);
}

TEST_F(QueryTest, DevInfoFailsWithAnEmptyResult) {
    const std::string a1 = device_id(100, 1);
    FakeTcpServer ets("127.0.0.1", ets_knowing({{a1, {"cam", ""}}}));
    const char* valid[] = {a1.c_str()};
    const char* one_bad[] = {a1.c_str(), "1234567890AB"};
    const char* bad_first[] = {"1234567890AB", a1.c_str()};
    const char* null_id[] = {nullptr};
    const struct {
        const char* what;
        int count;
        const char** eids;
        bool directory;
        int expected;
    } cases[] = {
        {"no ids", 0, valid, true, VYXC_ERR_INVALID_PARAM},
        {"no list", 1, nullptr, true, VYXC_ERR_INVALID_PARAM},
        {"an invalid id", 2, one_bad, true, VYXC_ERR_INVALID_EID},
        {"a null id", 1, null_id, true, VYXC_ERR_INVALID_EID},
        {"no directory", 1, valid, false, VYXC_ERR_NOT_READY},
        // Each id is checked before the directory is needed for it.
        {"no directory for a valid id before an invalid one", 2, one_bad, false, VYXC_ERR_NOT_READY},
        {"an invalid id before no directory", 2, bad_first, false, VYXC_ERR_INVALID_EID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto directory = c.directory ? set_directory({{100, {{"127.0.0.1", ets.port()}}}}, 0) : nullptr;
        vyxc_dev_info_list_t out{5, reinterpret_cast<vyxc_dev_info_t*>(&out)};
        EXPECT_EQ(_vyxc_get_dev_info(c.count, c.eids, &out), c.expected);
        EXPECT_EQ(out.count, 0);
        EXPECT_EQ(out.list, nullptr);
        _vyxc_free_dev_info(&out);
    }
    EXPECT_EQ(_vyxc_get_dev_info(1, valid, nullptr), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(ets.request_count(), 0u);
    _vyxc_free_dev_info(nullptr);
    // A list without records is left alone, whatever its pointer.
    vyxc_dev_info_list_t none{0, reinterpret_cast<vyxc_dev_info_t*>(&none)};
    _vyxc_free_dev_info(&none);
    EXPECT_EQ(none.list, reinterpret_cast<vyxc_dev_info_t*>(&none));
}

}  // namespace
}  // namespace vyx::test
