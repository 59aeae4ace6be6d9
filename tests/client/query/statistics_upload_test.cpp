#include "client/query/statistics_upload.h"

#include "kernel/clock.h"
#include "query_fixture.h"
#include "vyxtp/conn/conn_statistics.h"

namespace vyx::test {
namespace {

using Request = Vyxpets__Adk__ClientUploadStatisticsReq;

TEST(StatisticsFile, IsReadBackRecordByRecord) {
    // [00 08 00 00][BE32 length][body], each 0x0A stored after an added 0x0D.
    const std::string first = "00080000 00000005 0A03'cam'";
    const std::string with_line_feed = "00080000 00000003 0D0A 01 0D0A";  // edk_eid "\n"
    const std::string third = "00080000 00000003 0A01'x'";
    const struct {
        const char* what;
        std::string stored;
        std::vector<std::string> bodies;
    } cases[] = {
        {"three", first + with_line_feed + third, {"0A03'cam'", "0A010A", "0A01'x'"}},
        {"a body that does not decode is skipped",
         first + "00080000 00000002 FFFF" + third,
         {"0A03'cam'", "0A01'x'"}},
        {"a malformed header ends them", first + "00090000 00000003 0A01'x'" + third, {"0A03'cam'"}},
        {"so does an empty body", first + "00080000 00000000" + third, {"0A03'cam'"}},
        {"and one cut short", first + "00080000 00000004 0A01'x'", {"0A03'cam'"}},
        {"a carriage return of its own stays", "00080000 00000003 0A01 0D", {"0A010D"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Buffer stored;
        ASSERT_TRUE(stored.assign(hex(c.stored)));
        restore_statistics_bytes(stored);
        const StatisticsRecords records = parse_statistics_records(stored);
        ASSERT_EQ(records.bodies.size(), c.bodies.size());
        ASSERT_EQ(records.decoded.size(), c.bodies.size());
        for (size_t i = 0; i < c.bodies.size(); ++i)
            EXPECT_EQ(to_hex(records.bodies[i]), to_hex(hex(c.bodies[i])));
        EXPECT_TRUE(records.beyond.empty());
    }
}

Handler ets_answering(int err_code) {
    return [=](const Bytes& packet) -> Reply {
        if (!unpack_packet<Request, kEtsUploadStatisticsReq>(packet)) return {};
        auto answer = make_message<Vyxpets__Adk__ClientUploadStatisticsResp>();
        VYX_SET(answer, msg_id, 1u);
        VYX_SET(answer, err_code, static_cast<uint32_t>(err_code));
        const Bytes bytes = packet_of(answer, kEtsUploadStatisticsResp);
        return {Bytes(bytes.begin(), bytes.begin() + 3), Bytes(bytes.begin() + 3, bytes.end())};
    };
}

class StatisticsUpload : public QueryTest {
protected:
    void SetUp() override {
        QueryTest::SetUp();
        g_push_client_statistics_forbidden = false;
        ASSERT_EQ(vyx_conn_statistics_init(dir.path()), 0);
        const vyxc_client_info_t info = {.app_type = 1, .app_name = "app", .os_platform = 2, .net_type = 3};
        vyx_conn_statistics_set_client_info(info);
        vyx_statistics_upload_start();
    }
    void TearDown() override {
        vyx_statistics_upload_stop();
        vyx_conn_statistics_uninit();
        g_statistics_upload_read_hook = nullptr;
        g_push_client_statistics_forbidden = false;
    }

    // Records of the edk_eid alone.
    void write_records(int count) {
        std::vector<Bytes> bodies;
        for (int i = 0; i < count; ++i) bodies.push_back(hex("0A03 '" + std::to_string(100 + i % 900) + "'"));
        std::vector<ByteView> views(bodies.begin(), bodies.end());
        vyx_conn_statistics_write_back(views);
    }

    // Runs the worker's steps until the upload is over.
    [[nodiscard]] bool upload() {
        _vyxc_upload_client_statistics();
        return eventually([] {
            _vyxc_upload_client_statistics();
            return !vyx_statistics_upload_in_flight();
        });
    }

    std::string file() const { return dir.path("client_statistics"); }
    bool file_exists() const { return std::filesystem::exists(file()); }

    TempDir dir;
};

Bytes hex_of(const std::string& notation) {
    return hex(notation);
}

TEST_F(StatisticsUpload, GoesToTheFirstServerThatAnswers) {
    const vyx_socket_ptr refusing = bound(SocketType::kStream, "127.0.0.1");
    FakeTcpServer ets("127.0.0.2", ets_answering(2));  // any code but 1 counts as delivered
    const auto directory =
        set_directory({{100, {{"127.0.0.1", local_address(refusing).port}, {"127.0.0.2", ets.port()}}}}, 0);
    write_records(1);
    ASSERT_TRUE(file_exists());
    ASSERT_TRUE(upload());
    ASSERT_EQ(ets.request_count(), 1u);
    const std::string client_statistics = "0801 2203'app' 3802 4A07'1.0.6.7' 5003 6205 0A03'100'";
    EXPECT_EQ(to_hex(ets.requests()[0]), to_hex(hex_of("01050201 0000001F 0801 121B" + client_statistics)));
    EXPECT_FALSE(file_exists());
    EXPECT_FALSE(g_push_client_statistics_forbidden);

    // The next comes a day later.
    write_records(1);
    ASSERT_TRUE(upload());
    EXPECT_EQ(ets.request_count(), 1u);
    vyx_clock_shift(86'400'000);
    ASSERT_TRUE(upload());
    EXPECT_EQ(ets.request_count(), 2u);
    EXPECT_FALSE(file_exists());
}

TEST_F(StatisticsUpload, KeepsTheRecordsWhenNoServerTakesThem) {
    const vyx_socket_ptr refusing = bound(SocketType::kStream, "127.0.0.1");
    FakeTcpServer broken("127.0.0.2", [](const Bytes&) { return Reply{hex("01050202 00000002 FFFF")}; });
    const auto directory = set_directory(
        {{100, {{"127.0.0.1", local_address(refusing).port}, {"127.0.0.2", broken.port()}}}}, 0);
    write_records(3);
    const std::string stored = read_file(file());
    ASSERT_TRUE(upload());
    EXPECT_EQ(broken.request_count(), 1u);
    EXPECT_EQ(to_hex(as_bytes(read_file(file()))), to_hex(as_bytes(stored)));
}

TEST_F(StatisticsUpload, KeepsTheRecordsWhenTheExchangeCannotStart) {
    if (!network_is_private()) GTEST_SKIP() << "a connect to a multicast address is to stay on this machine";
    // A connection to a multicast address fails before it starts.
    const auto directory = set_directory({{100, {{"224.0.0.1", 9}}}}, 0);
    write_records(2);
    const std::string stored = read_file(file());
    ASSERT_TRUE(upload());
    EXPECT_EQ(to_hex(as_bytes(read_file(file()))), to_hex(as_bytes(stored)));
}

TEST_F(StatisticsUpload, KeepsTheRecordsWhenMemoryRunsOutOnceTheFileIsRead) {
    FakeTcpServer ets("127.0.0.1", ets_answering(0));
    const auto directory = set_directory({{100, {{"127.0.0.1", ets.port()}}}}, 0);
    write_records(3);
    const std::string stored = read_file(file());
    g_statistics_upload_read_hook = [] { throw std::bad_alloc(); };
    ASSERT_TRUE(upload());
    EXPECT_EQ(ets.request_count(), 0u);
    EXPECT_EQ(to_hex(as_bytes(read_file(file()))), to_hex(as_bytes(stored)));
}

TEST_F(StatisticsUpload, SendsNoMoreThan4096RecordsAtOnce) {
    FakeTcpServer ets("127.0.0.1", ets_answering(0));
    const auto directory = set_directory({{100, {{"127.0.0.1", ets.port()}}}}, 0);
    write_records(4097);
    ASSERT_TRUE(upload());
    ASSERT_EQ(ets.request_count(), 1u);
    const auto request = unpack_packet<Request, kEtsUploadStatisticsReq>(ets.requests()[0]);
    ASSERT_TRUE(request);
    const auto statistics = unpack<Vyxpadk__Base__ClientStatistics>(view_of(request->client_statistics_info));
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->n_conn_info, 4096u);
    // The last one waits in the file.
    EXPECT_EQ(to_hex(as_bytes(read_file(file()))), to_hex(hex("00080000 00000005 0D0A03'596'")));
}

TEST_F(StatisticsUpload, EndsForGoodWhenTheServerForbidsIt) {
    FakeTcpServer ets("127.0.0.1", ets_answering(1));
    const auto directory = set_directory({{100, {{"127.0.0.1", ets.port()}}}}, 0);
    write_records(1);
    ASSERT_TRUE(upload());
    EXPECT_TRUE(g_push_client_statistics_forbidden);
    EXPECT_FALSE(file_exists());
    vyx_conn_statistics_write_back(std::vector<ByteView>{ByteView(hex("0A01'x'"))});
    EXPECT_FALSE(file_exists());
}

TEST_F(StatisticsUpload, GivesTheRecordsBackWhenStoppedMidway) {
    std::atomic<bool> release = false;
    FakeTcpServer ets("127.0.0.1", [&](const Bytes&) {
        EXPECT_TRUE(eventually([&] { return release.load(); }));
        return Reply{};
    });
    const auto directory = set_directory({{100, {{"127.0.0.1", ets.port()}}}}, 0);
    write_records(2);
    const std::string stored = read_file(file());
    ASSERT_TRUE(eventually([&] {
        _vyxc_upload_client_statistics();
        return ets.request_count() == 1;
    }));
    EXPECT_TRUE(vyx_statistics_upload_in_flight());
    EXPECT_FALSE(file_exists());
    vyx_statistics_upload_stop();
    EXPECT_FALSE(vyx_statistics_upload_in_flight());
    EXPECT_EQ(to_hex(as_bytes(read_file(file()))), to_hex(as_bytes(stored)));
    release = true;
}

TEST_F(StatisticsUpload, WaitsForARegionAndAClientDescription) {
    FakeTcpServer ets("127.0.0.1", ets_answering(0));
    write_records(1);
    ASSERT_TRUE(upload());  // no directory yet
    {
        const auto directory = set_directory({{100, {{"127.0.0.1", ets.port()}}}}, 0);
        vyx_conn_statistics_set_client_info({.app_type = 1});
        ASSERT_TRUE(upload());
    }
    EXPECT_EQ(ets.request_count(), 0u);
    EXPECT_TRUE(file_exists());
}

}  // namespace
}  // namespace vyx::test
