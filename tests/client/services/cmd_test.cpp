// The command client: notifications both ways, the four remote calls and the records they return.

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "client/services/services_fixture.h"
#include "kernel/clock.h"
#include "net/socket.h"
#include "platform/thread.h"

namespace vyx::test {
namespace {

using std::to_string;
using ::testing::ElementsAre;

std::string text(const vyx_date_time_t& t) {
    return to_string(t.year) + "-" + to_string(t.month) + "-" + to_string(t.day) + " " + to_string(t.hour) +
           ":" + to_string(t.minute) + ":" + to_string(t.second);
}

// A loopback relay to a device that keeps what the application sends: the bytes as the device reads
// them, where a field sent empty and a field left out are told apart.
class WireTap {
public:
    explicit WireTap(const vyx_sock_addr_t& device)
        : device_(device), listener_(sim::listen_on_loopback(address_)), thread_([this] { run(); }) {}
    ~WireTap() {
        running_ = false;
        thread_.join();
    }

    const vyx_sock_addr_t& address() const { return address_; }

    bool has_sent(const Bytes& bytes) {
        const std::lock_guard lock(lock_);
        return !std::ranges::search(sent_, bytes).empty();
    }

private:
    void run() {
        vyx_socket_ptr app;
        while (running_ && !app) {
            bool readable = false;
            vyx_socket_poll(listener_.get(), &readable, nullptr, 2);
            app = vyx_socket_accept(listener_.get());
        }
        const vyx_socket_ptr device = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
        if (!app || vyx_socket_connect(device.get(), device_) != 0) return;
        while (running_) {
            bool from_app = false, from_device = false;
            vyx_socket_poll(app.get(), &from_app, nullptr, 1);
            vyx_socket_poll(device.get(), &from_device, nullptr, 1);
            if (from_app && !pass(app.get(), device.get(), true)) return;
            if (from_device && !pass(device.get(), app.get(), false)) return;
        }
    }

    // False once either end has closed.
    bool pass(vyx_socket_t* from, vyx_socket_t* to, bool keep) {
        uint8_t buffer[4096];
        const int got = vyx_socket_recv(from, buffer, 0);
        if (got <= 0) return false;
        const ByteView bytes(buffer, static_cast<size_t>(got));
        if (keep) {
            const std::lock_guard lock(lock_);
            sent_.insert(sent_.end(), bytes.begin(), bytes.end());
        }
        for (size_t done = 0; done < bytes.size();) {
            const int sent = vyx_socket_send(to, bytes.subspan(done), 1000);
            if (sent <= 0) return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    const vyx_sock_addr_t device_;
    vyx_sock_addr_t address_;
    const vyx_socket_ptr listener_;
    std::atomic<bool> running_ = true;
    std::mutex lock_;
    Bytes sent_;
    std::thread thread_;
};

class CmdTest : public ServicesTest {
public:
    static void note_command(int conn, int command, const void* data, int len) {
        std::string what = "command " + to_string(command) + " ";
        what += to_hex(ByteView(static_cast<const uint8_t*>(data), static_cast<size_t>(len)));
        g_self->note({conn, -1, what});
    }

protected:
    void SetUp() override {
        ServicesTest::SetUp();
        g_self = this;
        ASSERT_EQ(vyxc_cmd_init_module(note_command), 0);
        conn_ = log_in(device_->device());
    }

    static inline CmdTest* g_self = nullptr;
    int conn_ = -1;
};

INSTANTIATE_TEST_SUITE_P(BothTransports, CmdTest, testing::Values(Transport::kTcp, Transport::kUdt),
                         transport_name);

// The query of channel 1 from 2019-08-30 00:00:00 to 2019-08-31 00:00:00, as the device reads it.
constexpr vyxc_rec_file_query_t kQuery{1, {2019, 8, 30, 0, 0, 0, 0}, {2019, 8, 31, 0, 0, 0, 0}};
const std::string kQueryHex =
    "0801"
    "1080CEA1EB05"
    "1880F1A6EB05";

TEST_P(CmdTest, DeviceInformationFillsOneBlockThatItsFreeZeroes) {
    // name "porch", types 1 and 2, 3 channels, 4 sub-streams, no properties, eid "E1"
    device_->answer(257, 0, "0A13 0A05'porch' 1001 1802 2003 2804 3A02'E1'");
    vyxc_dev_info_t info{};
    ASSERT_EQ(vyxc_cmd_get_dev_info(conn_, &info), 0);
    EXPECT_TRUE(device_->wait_for("request 257 0800"));
    EXPECT_STREQ(info.eid, "E1");
    EXPECT_STREQ(info.name, "porch");
    EXPECT_STREQ(info.property, "");
    EXPECT_EQ(info.name, info.eid + 3);  // one block
    EXPECT_EQ(info.property, info.name + 6);
    EXPECT_EQ(
        std::vector<uint32_t>({info.dev_type, info.dev_sub_type, info.channel_num, info.sub_stream_num}),
        std::vector<uint32_t>({1, 2, 3, 4}));
    vyxc_cmd_free_dev_info(&info);
    EXPECT_EQ(info.eid, nullptr);
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.property, nullptr);
    EXPECT_EQ(info.dev_type + info.dev_sub_type + info.channel_num + info.sub_stream_num, 0u);
    vyxc_cmd_free_dev_info(nullptr);
}

TEST_P(CmdTest, RemoteCallsReportTheDevicesFailures) {
    const struct {
        int ec;
        const char* result;
        int expected;
    } cases[] = {
        {0, "", VYXC_ERR_PARSE_DATA},           // an answer without the description
        {0, "0A02 FFFF", VYXC_ERR_PARSE_DATA},  // one that does not decode
        {VYXC_ERR_DEVICE_OFFLINE, "", VYXC_ERR_DEVICE_OFFLINE},
        {5, "", VYXC_ERR_FAILED},  // a positive code and nothing else
        {5, "0A00", 0},            // a positive code beside a result
    };
    for (const auto& c : cases) {
        device_->answer(257, c.ec, c.result);
        vyxc_dev_info_t info{"untouched", nullptr, 9, 9, 9, 9, nullptr};
        EXPECT_EQ(vyxc_cmd_get_dev_info(conn_, &info), c.expected) << c.result;
        if (c.expected != 0) {
            EXPECT_STREQ(info.eid, "untouched");
        } else {
            EXPECT_STREQ(info.eid, "");
            vyxc_cmd_free_dev_info(&info);
        }
    }
}

TEST_P(CmdTest, TheRecordingListKeepsEachFileAndMissingPathsAreEmpty) {
    // "a.mp4" at /r/a.mp4 of 1000 bytes from 2019-08-30 16:36:39, 60 s, type 2; then "b" with no path.
    device_->answer(258, 0,
                    "0A1E 0A05'a.mp4' 1208'/r/a.mp4' 18E807 2097A1A5EB05 283C 3002"
                    "0A03 0A01'b'");
    vyxc_rec_file_list_t list{};
    ASSERT_EQ(vyxc_cmd_get_rec_file_list(conn_, &kQuery, &list), 0);
    EXPECT_TRUE(device_->wait_for("request 258 " + kQueryHex));
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.list[0].name, "a.mp4");
    EXPECT_STREQ(list.list[0].path, "/r/a.mp4");
    EXPECT_EQ(list.list[0].file_size, 1000u);
    EXPECT_EQ(text(list.list[0].start_time), "2019-8-30 16:36:39");
    EXPECT_EQ(list.list[0].duration, 60u);
    EXPECT_EQ(list.list[0].rec_type, 2u);
    EXPECT_STREQ(list.list[1].name, "b");
    EXPECT_STREQ(list.list[1].path, "");
    EXPECT_EQ(text(list.list[1].start_time), "0-0-0 0:0:0");
    vyxc_cmd_free_rec_file_list_result(&list);
    EXPECT_EQ(list.list, nullptr);
    EXPECT_EQ(list.count, 2);

    device_->answer(258, 0, "");
    list = {5, reinterpret_cast<vyxc_rec_file_info_t*>(&list)};
    ASSERT_EQ(vyxc_cmd_get_rec_file_list(conn_, &kQuery, &list), 0);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.list, nullptr);
    vyxc_cmd_free_rec_file_list_result(nullptr);
}

TEST_P(CmdTest, TheRecordingDatesComeAsOneBlock) {
    device_->answer(260, 0, "0A07 08E30F 1008 181E 0A05 08E30F 1009");  // 2019-8-30, and 2019-9 with no day
    vyxc_rec_file_date_list_t dates{};
    ASSERT_EQ(vyxc_cmd_get_rec_file_date_list(conn_, &kQuery, &dates), 0);
    EXPECT_TRUE(device_->wait_for("request 260 " + kQueryHex));
    ASSERT_EQ(dates.count, 2);
    EXPECT_EQ(std::vector<int>({dates.list[0].year, dates.list[0].month, dates.list[0].day,
                                dates.list[1].year, dates.list[1].month, dates.list[1].day}),
              std::vector<int>({2019, 8, 30, 2019, 9, 0}));
    vyxc_cmd_free_rec_file_date_list_result(&dates);
    EXPECT_EQ(dates.list, nullptr);
}

TEST_P(CmdTest, RemoteConfigurationCarriesBytesBothWays) {
    device_->answer(259, 0, "0A03'xyz'");
    const vyxc_remote_config_data_t in{"abc", 3};
    vyxc_remote_config_data_t out{};
    ASSERT_EQ(vyxc_cmd_remote_config(conn_, 7, 1, &in, &out), 0);
    EXPECT_TRUE(device_->wait_for("request 259 08071203616263"));
    ASSERT_EQ(out.len, 3u);
    EXPECT_EQ(std::string(static_cast<const char*>(out.data), out.len), "xyz");
    vyxc_cmd_free_remote_config_result(&out);
    EXPECT_EQ(out.data, nullptr);

    // Null data leaves the field out, whatever len says; data of no bytes sends it empty.
    device_->answer(259, 0, "");
    const struct {
        vyxc_remote_config_data_t in;
        const char* heard;
    } cases[] = {
        {{nullptr, 0}, "request 259 0808"},
        {{nullptr, 4}, "request 259 0809"},
        {{"", 0}, "request 259 080A1200"},
    };
    for (int command = 8; const auto& c : cases) {
        ASSERT_EQ(vyxc_cmd_remote_config(conn_, command++, 1, &c.in, &out), 0) << c.heard;
        EXPECT_TRUE(device_->wait_for(c.heard));
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.len, 0u);
    }
}

TEST_P(CmdTest, TheRemoteConfigurationTimeOutIsCountedInUnitsWithoutOverflow) {
    const vyxc_remote_config_data_t in{nullptr, 0};
    vyxc_remote_config_data_t out{};
    // 2 units: due at 10 s.
    auto call =
        std::async(std::launch::async, [&] { return vyxc_cmd_remote_config(conn_, 1, 2, &in, &out); });
    ASSERT_TRUE(device_->wait_for("request 259 0801"));
    vyx_clock_shift(10'000);
    EXPECT_EQ(call.get(), VYXC_ERR_TIMEOUT);

    // 858994 units are more than 2^32 ms, which in 32 bits would be only some 2.7 s.
    call =
        std::async(std::launch::async, [&] { return vyxc_cmd_remote_config(conn_, 2, 858'994, &in, &out); });
    ASSERT_TRUE(device_->wait_for("request 259 0802"));
    vyx_clock_shift(10'000);
    EXPECT_EQ(rpc(conn_, kEchoCommand), 0);  // the worker has made its passes since
    device_->answer_last(259, 0, "");
    EXPECT_EQ(call.get(), 0);
}

TEST_P(CmdTest, NotificationsReachTheDeviceAndTheDevicesReachTheApplication) {
    const struct {
        int result;
        const char* heard;  // null: nothing sent
    } cases[] = {
        {vyxc_cmd_send_notify(conn_, 1025, "ding", 4), "notify 1 1025 64696E67"},
        {vyxc_cmd_send_notify(conn_, 2048, nullptr, 0), "notify 1 2048 "},
        {vyxc_cmd_send_notify2(conn_, 1030, "dong", 4, 0), "notify 1 1030 646F6E67"},
        {vyxc_cmd_send_notify2(conn_, 1031, "dong", 4, 1), "notify 1 1031 646F6E67"},
        {vyxc_cmd_send_notify(conn_, 1024, "x", 1) - VYXC_ERR_INVALID_HANDLE, nullptr},
        {vyxc_cmd_send_notify(conn_, 2049, "x", 1) - VYXC_ERR_INVALID_HANDLE, nullptr},
        {vyxc_cmd_send_notify(conn_ + 1, 1025, "x", 1) - VYXC_ERR_INVALID_HANDLE, nullptr},
        {vyxc_cmd_send_notify(conn_, 1025, "x", -1) - VYXC_ERR_INVALID_PARAM, nullptr},
        {vyxc_cmd_send_notify(conn_, 1025, nullptr, 1) - VYXC_ERR_INVALID_PARAM, nullptr},
        {vyxc_cmd_send_notify2(conn_, 1025, "x", 0, 0) - VYXC_ERR_INVALID_PARAM, nullptr},
        {vyxc_cmd_send_notify2(conn_, 1025, nullptr, 1, 0) - VYXC_ERR_INVALID_PARAM, nullptr},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, 0) << (c.heard ? c.heard : "");
        if (c.heard) expected.push_back(c.heard);
    }
    ASSERT_TRUE(device_->wait_for("notify 1 1031 646F6E67"));
    EXPECT_EQ(device_->heard(), expected);

    device_->notify(kSystemStream, 3000, "no");
    device_->notify(kSystemStream, 1025, "bell");
    device_->notify(kSystemStream, 2048, "");
    ASSERT_TRUE(wait_for(conn_, "command 2048 "));
    EXPECT_THAT(calls(conn_), ElementsAre("event 1 0", "command 1025 62656C6C", "command 2048 "));
}

// The tap is a TCP relay; the trunks are the same bytes over reliable UDP.
using CmdWireTest = CmdTest;
INSTANTIATE_TEST_SUITE_P(OverTcp, CmdWireTest, testing::Values(Transport::kTcp), transport_name);

TEST_P(CmdWireTest, ANotificationOfNoBytesCarriesAnEmptyFieldAndOneWithoutDataNone) {
    WireTap tap(device_->device().address());
    const int conn = connect(tap.address());
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    // Whole trunks on the system stream: [01 08][BE16 stream][not encrypted][BE24 length], then the
    // message header of service 0 and [BE32 length][VyxVyxtpCmdMsg {notify {command, data}}].
    const struct {
        int command;
        const char* data;
        const char* trunk;
    } cases[] = {
        {1025, nullptr, "0108 0001 00 000019  00000004 0800 1009  00000005 0A03 088108"},
        {1026, "", "0108 0001 00 00001B  00000004 0800 100B  00000007 0A05 088208 1200"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(vyxc_cmd_send_notify(conn, c.command, c.data, 0), 0);
        EXPECT_TRUE(device_->wait_for("notify 1 " + to_string(c.command) + " "));
        EXPECT_TRUE(tap.has_sent(hex(c.trunk))) << c.trunk;
    }
}

TEST_P(CmdTest, ReleaseWaitsForARunningCommandAndNoneStartsAfterIt) {
    std::atomic<bool> in_callback = false, go_on = false, release_returned = false, returned_early = false;
    set_hook([&](const Call& call) {
        if (call.what != "command 1025 31" || in_callback.exchange(true)) return;
        while (!go_on) platform::sleep_ms(1);
        returned_early = release_returned.load();
    });
    device_->notify(kSystemStream, 1025, "1");
    ASSERT_TRUE(eventually([&] { return in_callback.load(); }));
    std::thread release([&] {
        vyxc_cmd_release_module();
        release_returned = true;
    });
    ASSERT_TRUE(eventually([] {
        return !vyx_sdk_ctx(kKindAdk).rpc_services.find(kServiceCmd, &vyx_rpc_service_t::rpc_request_proc);
    }));
    go_on = true;
    release.join();
    EXPECT_FALSE(returned_early);

    device_->notify(kSystemStream, 1025, "2");
    EXPECT_EQ(rpc(conn_, kEchoCommand), 0);  // the notify before the answer has been handled
    EXPECT_THAT(calls(conn_), ElementsAre("event 1 0", "command 1025 31"));
    EXPECT_EQ(vyxc_cmd_init_module(nullptr), VYXC_ERR_INVALID_PARAM);
}

TEST_P(CmdTest, RemoteCallsRefuseNullPointers) {
    vyxc_dev_info_t info{};
    vyxc_rec_file_list_t list{};
    vyxc_rec_file_date_list_t dates{};
    vyxc_remote_config_data_t data{};
    EXPECT_EQ(vyxc_cmd_get_dev_info(conn_, nullptr), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_cmd_get_rec_file_list(conn_, nullptr, &list), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_cmd_get_rec_file_list(conn_, &kQuery, nullptr), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_cmd_get_rec_file_date_list(conn_, nullptr, &dates), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_cmd_get_rec_file_date_list(conn_, &kQuery, nullptr), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_cmd_remote_config(conn_, 1, 1, nullptr, &data), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_cmd_remote_config(conn_, 1, 1, &data, nullptr), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_cmd_get_dev_info(conn_ + 1, &info), VYXC_ERR_INVALID_HANDLE);
    EXPECT_EQ(device_->heard().size(), 0u);
}

}  // namespace
}  // namespace vyx::test
