/*
 * Tests connection statistics at three levels: the bytes one report packs to, the file that stores
 * packed records, and the module that keeps open records and writes them out. The module tests
 * share a fixture that points the module at a fresh directory; a connection is started, given
 * fields by connection id and serial, then closed, which appends one record. Tests check the
 * result either by parsing the file directly or through the module's read, which hands the file
 * over and removes it. Time is moved with vyx_clock_shift instead of waiting, so the once-a-day
 * limit and the measured durations can be tested at once.
 */
#ifndef _WIN32
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <ctime>
#include <thread>

#include "kernel/clock.h"
#include "kernel/log.h"
#include "support/support.h"
#include "vyxtp/conn/conn_statistics.h"
#include "vyxtp/conn/statistics_file.h"
#include "vyxtp/conn/statistics_record.h"
#include "wire/pack.h"

namespace vyx {
namespace {

namespace fs = std::filesystem;
using enum StatField;
using test::hex;
using test::to_hex;
using Message = Vyxpadk__Base__ConnStatistics;

constexpr int64_t kHourMs = 3'600'000;

// ---- One record, with exact times ----

constexpr uint64_t kStart = 0xFFFFFF00;  // the low 32 bits wrap during the connection

// Fills in all the texts and ports whatever the kind of connection, so a field absent from the
// packed bytes was left out by the report and not by the test. Ports run from 0x21 to 0x24, which
// makes a swapped pair visible.
vyx_conn_statistics_t record_with_every_text_and_port() {
    vyx_conn_statistics_t record = {.conn_id = 7, .date_time = 1'700'000'000, .start_time = kStart};
    const std::pair<StatField, const char*> texts[] = {
        {kEdkEid, "cam"},  {kKvrEid, "k"},    {kDsidxEid, "x"},    {kDmsEid, "d"},      {kMtsEid, "m"},
        {kAdkP2pIp, "ap"}, {kEdkP2pIp, "ep"}, {kAdkRelayIp, "ar"}, {kEdkRelayIp, "er"},
    };
    for (const auto& [field, text] : texts) record.set_text(field, text);
    int port = 0x21;
    for (auto field : {kAdkP2pPort, kEdkP2pPort, kAdkRelayPort, kEdkRelayPort})
        record.set_number(field, port++, 0);
    return record;
}

TEST(StatisticsRecord, HoldsTheFieldsOfItsKindOfConnection) {
    const std::string head = "0A03'cam' 1080E2CFAA06";
    const std::string servers = "4A01'k' 5201'x' 5A01'd'";
    const std::string mts = "6201'm'";
    const std::string direct = "6A04 0A02'ap' 7021  7A04 0A02'ep' 800122";
    const std::string relay = "8A0104 0A02'ar' 900123  9A0104 0A02'er' A00124";
    const std::string failed = "18 E6FFFFFFFFFFFFFFFF01";  // -26
    const struct {
        int connected_type, p2p_result;
        std::string rest;
    } cases[] = {
        {1, 0, "1801 20AC02 2800 3000 38E807 4009" + servers + direct},
        {2, 0, "1802 20AC02 2800 3000 38E807 4009" + servers + direct},
        {3, 0, "1803 20AC02 2800 3000 38E807 4009" + servers + mts + relay},
        {4, 1, "1804 20AC02 2801 3004 38E807 4009" + servers + mts + direct + relay},
        {0, 0, failed + "2000 2800 3000 3800 4000"},
        {0, 1, failed + "2000 2801 3000 3800 4000" + direct},  // no moment to count the p2p time from
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        auto record = record_with_every_text_and_port();
        if (c.connected_type != 0) {
            // The expected 20AC02 is 300 ms since the start, and 38E807 is 1000 ms. The low 32
            // bits go from 0xFFFFFF00 to 0x2C here, so a difference taken from wider truncated
            // values would be wrong.
            record.set_number(kConnected, c.connected_type, kStart + 300);
            record.set_number(kVideoAppeared, 0, kStart + 1000);
        }
        // The p2p time counts from the moment of connecting, in whole seconds: 5200 - 300 = 4900
        // ms gives the 4 in 3004. With no connection there is no such moment and it stays 0.
        if (c.p2p_result != 0) record.set_number(kP2pResult, c.p2p_result, kStart + 5200);
        Buffer packed;
        // The closing time gives whole seconds too: 9999 ms is sent as 9. The -26 shows up only in
        // the cases that never connected; otherwise the connected type takes its place as the
        // result.
        vyxtp_pack_conn_statistics(StatisticsReport(record, kStart + 9999, -26).message(), packed);
        EXPECT_EQ(to_hex(packed), to_hex(hex(head + c.rest)));
    }
}

TEST(StatisticsRecord, CutsLongTextsSendsEmptyOnesAndHasNoNegativeTime) {
    vyx_conn_statistics_t record;
    record.set_text(kEdkEid, std::string(70, 'e'));
    record.set_text(kEdkP2pIp, std::string(300, 'h'));
    record.set_text(kKvrEid, "longer");
    // The shorter text must replace the longer one completely, with nothing of "longer" left
    // behind the "k".
    record.set_text(kKvrEid, "k");
    record.set_number(kP2pResult, 1, 1000);
    // Connecting 1 ms after the p2p result would make the p2p time -1 ms; the report must give 0,
    // not a huge unsigned number.
    record.set_number(kConnected, kConnectedTcp, 1001);

    const StatisticsReport report(record, 2000, 0);
    EXPECT_EQ(report.message().edk_eid, std::string(63, 'e'));
    EXPECT_EQ(report.message().edk_p2p_ip->hostname, std::string(255, 'h'));
    EXPECT_STREQ(report.message().kvr_eid, "k");
    EXPECT_STREQ(report.message().dms_eid, "");
    EXPECT_EQ(report.message().p2p_connect_time, 0u);
}

// ---- The file ----

TEST(StatisticsFile, Path) {
    EXPECT_EQ(statistics_file_path("C:\\app\\data"), "C:/app/data/client_statistics");
    EXPECT_EQ(statistics_file_path("data\\"), "data/client_statistics");
    EXPECT_EQ(statistics_file_path(""), "/client_statistics");
    // The appended "/client_statistics" is 18 characters, so 4077 + 18 = 4095 is the longest path
    // accepted; one more character in the directory makes init fail.
    EXPECT_EQ(statistics_file_path(std::string(4077, 'd')).value().size(), 4095u);
    EXPECT_EQ(vyx_conn_statistics_init(std::string(4078, 'd')), VYXC_ERR_INVALID_PARAM);
}

TEST(StatisticsFile, EveryLineFeedIsStoredBehindACarriageReturn) {
    const test::TempDir dir;
    const std::string path = dir.path("file");
    statistics_file_append(path, hex("0A02 0D0A 100D"));
    statistics_file_append(path, hex("0A08 'ten long'"));
    // Each record is a 00080000 word, a big-endian length and the packed bytes. The length counts
    // bytes before carriage returns are added: the first record has 6 though 8 are stored. The
    // length itself is escaped as well, so the 10 of the second record is stored as 0000000D0A.
    EXPECT_EQ(to_hex(as_bytes(test::read_file(path))), to_hex(hex("00080000 00000006 0D0A02 0D0D0A 100D"
                                                                  "00080000 0000000D0A 0D0A08 'ten long'")));
}

// ---- The module ----

std::vector<Unpacked<Message>> records_in(ByteView stored) {
    test::Bytes bytes;
    for (uint8_t byte : stored) {
        // Drops just the one byte put before each line feed, so a carriage return belonging to the
        // data survives: 0D0D0A becomes 0D0A. Unescaping must come before parsing, since headers
        // are escaped too.
        if (byte == '\n') bytes.pop_back();
        bytes.push_back(byte);
    }
    std::vector<Unpacked<Message>> records;
    for (ByteReader in(bytes); in.remaining() > 0;) {
        EXPECT_EQ(in.be32(), 0x00080000u);
        records.push_back(unpack<Message>(in.length_prefixed().value()));
    }
    return records;
}

#ifndef _WIN32
// Runs `work` on a thread that file permissions bind, even when the tests run as root.
void without_privileges(const std::function<void()>& work) {
    std::thread([&] {
        // Pid 0 means the calling thread. Linux keeps capabilities per thread, so dropping them
        // here leaves the test's own thread able to restore permissions and clean up afterwards.
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        ASSERT_EQ(syscall(SYS_capset, &header, none), 0);
        work();
    }).join();
}
#endif

class Statistics : public testing::Test {
protected:
    Statistics() { EXPECT_EQ(vyx_conn_statistics_init(dir.path()), 0); }

    ~Statistics() override {
        vyx_conn_statistics_uninit();
        // The flag is global, so a test that sets it would otherwise stop the recording in the
        // tests after it.
        g_push_client_statistics_forbidden = false;
    }

    static void start(int conn_id, uint32_t serial, const std::string& eid) {
        EXPECT_EQ(vyx_conn_statistics_connect_start(conn_id, serial), 0);
        vyx_conn_statistics_set(conn_id, serial, kEdkEid, eid);
    }

    // What a read hands over, or nothing for -1.
    static std::optional<std::string> read() {
        Buffer out;
        if (vyx_conn_statistics_read_file(out) != 0) return std::nullopt;
        return std::string(as_text(out));
    }

    // Reads the file behind the module's back, so it neither removes the file nor uses up the
    // day's read.
    auto written() const { return records_in(as_bytes(test::read_file(path))); }

    // Members are destroyed in reverse order, so leaks goes last, after the directory and path.
    // path is built from dir and must stay below it.
    test::LeakCheck leaks;
    const test::TempDir dir;
    const std::string path = dir.path("client_statistics");
};

TEST_F(Statistics, AConnectionIsTimedLoggedAndWritten) {
    const test::LogCapture log;
    const auto opened = std::time(nullptr);
    start(7, 1, "cam");
    vyx_conn_statistics_set(7, 1, kMtsEid, "relay");
    // A null text leaves the earlier value alone: the log line below still shows "relay".
    vyx_conn_statistics_set(7, 1, kMtsEid, static_cast<const char*>(nullptr));
    vyx_clock_shift(kHourMs);
    vyx_conn_statistics_set(7, 1, kConnected, kConnectedUdtRelay);
    vyx_clock_shift(kHourMs);
    vyx_conn_statistics_disconnect(kKindAdk, 7, 1, VYXC_ERR_CONNECTION_ABORT);

    const auto records = written();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->connect_result, 4);
    // Dividing by an hour absorbs the few real milliseconds the test takes. The connection came
    // one shifted hour after the start and the close two hours after it, the latter counted in
    // seconds.
    EXPECT_EQ(records[0]->connect_time / kHourMs, 1);
    EXPECT_EQ(records[0]->conn_duration / 3600, 2u);
    EXPECT_GE(records[0]->date_time, opened);
    EXPECT_LE(records[0]->date_time, std::time(nullptr));
    EXPECT_TRUE(log.contains("client statistics connect start time="));
    EXPECT_TRUE(log.contains("conn=7 disconnect, edk_eid:cam"));
    EXPECT_TRUE(log.contains("client statistics, conn=7 disconnect, mts_eid:relay"));
    EXPECT_FALSE(log.contains("p2p_ip"));
}

TEST_F(Statistics, OnlyTheFirstCloseOfAnOpenRecordWrites) {
    start(0, 0, "first");
    start(0, 1, "second");
    start(1, 1, "never closed");
    // A close of the other kind, or with an unknown serial, leaves the record open. The matching
    // close that follows therefore still writes, with its own code -3, and a repeated close finds
    // nothing. Id 0 and serial 0 are ordinary values.
    vyx_conn_statistics_disconnect(kKindEdk, 0, 1, -1);
    vyx_conn_statistics_disconnect(kKindAdk, 0, 2, -2);
    vyx_conn_statistics_disconnect(kKindAdk, 0, 1, -3);
    vyx_conn_statistics_disconnect(kKindAdk, 0, 0, -4);
    vyx_conn_statistics_disconnect(kKindAdk, 0, 0, -5);
    vyx_conn_statistics_uninit();
    vyx_conn_statistics_disconnect(kKindAdk, 1, 1, -6);
    EXPECT_EQ(vyx_conn_statistics_connect_start(2, 2), -1);
    EXPECT_EQ(read(), std::nullopt);

    const auto records = written();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_STREQ(records[0]->edk_eid, "second");
    EXPECT_EQ(records[0]->connect_result, -3);
    EXPECT_STREQ(records[1]->edk_eid, "first");
    EXPECT_EQ(records[1]->connect_result, -4);
}

TEST_F(Statistics, NothingIsRecordedOnceUploadsAreForbidden) {
    start(1, 1, "cam");
    g_push_client_statistics_forbidden = true;
    EXPECT_EQ(vyx_conn_statistics_connect_start(2, 2), -1);
    // The record was opened while uploads were allowed, so this shows that the flag is checked at
    // the close as well as at the start.
    vyx_conn_statistics_disconnect(kKindAdk, 1, 1, 0);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Statistics, AFileThatCannotBeOpenedCostsOnlyTheRecord) {
    ASSERT_EQ(vyx_conn_statistics_init(dir.path("missing")), 0);
    start(1, 1, "cam");
    vyx_conn_statistics_disconnect(kKindAdk, 1, 1, 0);
    fs::create_directory(dir.path("missing"));
    // The directory exists by now, so a file would appear if the failed close had kept its record
    // for another try.
    vyx_conn_statistics_disconnect(kKindAdk, 1, 1, 0);
    EXPECT_TRUE(fs::is_empty(dir.path("missing")));
}

TEST_F(Statistics, TheFileIsHandedOverOnceADay) {
    test::write_file(path, "at\r\nonce");
    EXPECT_EQ(read(), "at\r\nonce");
    EXPECT_FALSE(fs::exists(path));

    vyx_clock_shift(24 * kHourMs);
    EXPECT_EQ(read(), std::nullopt);  // finding no file uses up the day too
    test::write_file(path, "later");
    vyx_clock_shift(23 * kHourMs);
    EXPECT_EQ(read(), std::nullopt);

    // Counted from the first read, the clock goes from 47 hours back to 17, before the last
    // attempt at 24. The refused read restarts the day at 17, so the one at 41 succeeds, although
    // 41 is just 17 hours after 24.
    vyx_clock_shift(-30 * kHourMs);
    EXPECT_EQ(read(), std::nullopt);  // the day starts again
    vyx_clock_shift(24 * kHourMs);
    EXPECT_EQ(read(), "later");
}

TEST_F(Statistics, AFileThatCannotBeReadOrDeletedStaysForAnotherDay) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not take away a file's read or a directory's write permission this way";
#else
    test::write_file(path, "records");
    const std::pair<std::string, fs::perms> denials[] = {{path, fs::perms::owner_read},
                                                         {dir.path(), fs::perms::owner_write}};
    // First the file can't be read, then it can be read but not deleted. In the second case
    // nothing may be handed over, or the same records would come out again later.
    for (const auto& [target, permission] : denials) {
        fs::permissions(target, permission, fs::perm_options::remove);
        without_privileges([] { EXPECT_EQ(read(), std::nullopt); });
        fs::permissions(target, permission, fs::perm_options::add);
        // Makes the next read due, so that a refusal comes from the permission and not from the
        // daily limit.
        vyx_clock_shift(24 * kHourMs);
    }
    EXPECT_EQ(read(), "records");
#endif
}

TEST_F(Statistics, ClientInfoIsCopiedAndReplacedWhole) {
    std::string user = "user";
    vyx_conn_statistics_set_client_info({1, "id", user.c_str(), "app", "1.2", "model", 2, "os", 3, "isp"});
    // Overwrites the caller's string after the call; the module must still report "user", so it
    // can't be holding the pointer.
    user = "gone";
    EXPECT_THAT(vyx_conn_statistics_client_info(),
                testing::FieldsAre(1, 2, 3, "id", "user", "app", "1.2", "model", "os", "isp"));

    vyx_conn_statistics_set_client_info({.app_name = ""});
    // An empty text stays distinct from one not given, and the username of the earlier call
    // doesn't linger.
    EXPECT_EQ(vyx_conn_statistics_client_info().app_name, "");
    EXPECT_EQ(vyx_conn_statistics_client_info().username, std::nullopt);
}

TEST_F(Statistics, TheLockIsFreeWhileTheApplicationLogs) {
    static int lines = 0;
    const test::LogCapture log;
    vyx_log_set_callback(kKindAdk, VYXC_LOG_ALL, [](int, const char*, int) {
        // The lock has to be tried from a second thread, since the logging thread may be the one
        // holding it. Both the start and the close log a line, which makes the two counted below.
        std::thread(vyx_conn_statistics_client_info).join();  // hangs if this thread holds it
        ++lines;
    });
    start(1, 1, "cam");
    vyx_conn_statistics_disconnect(kKindAdk, 1, 1, 0);
    EXPECT_EQ(lines, 2);
}

TEST_F(Statistics, NoRecordIsLostOrDoubledWhileTheFileIsBeingTaken) {
    constexpr int kThreads = 4, kConnections = 100;
    std::atomic<int> running = kThreads;
    std::vector<std::jthread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&running, id] {
            for (int serial = 0; serial < kConnections; ++serial) {
                start(id, serial, "cam");
                // Gives each connection its own result code: id 2, serial 5 closes with -206,
                // which maps back to index 205 in times_seen.
                vyx_conn_statistics_disconnect(kKindAdk, id, serial, -1 - id * kConnections - serial);
            }
            --running;
        });
    }

    std::string stored;
    for (bool last = false; !last; std::this_thread::yield()) {
        // Must be sampled before the read. Once no writer is running, one more read still follows
        // and collects what was written since the previous one.
        last = running == 0;
        vyx_clock_shift(24 * kHourMs);
        stored += read().value_or("");
    }
    std::vector<int> times_seen(kThreads * kConnections);
    for (const auto& record : records_in(as_bytes(stored))) ++times_seen.at(-1 - record->connect_result);
    EXPECT_THAT(times_seen, testing::Each(1));
}

}  // namespace
}  // namespace vyx
