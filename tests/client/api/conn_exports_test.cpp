// Connecting by host name, closing, and the application's pointers.

#include <atomic>
#include <filesystem>

#include "client/api/kit_fixture.h"

namespace vyx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(KitTest, ConnectsAndLogsIn) {
    init();
    const TestDevice device;
    const int conn = log_in(device);
    EXPECT_EQ(device.sessions(), 1);
    vyxc_close_conn(conn);
    EXPECT_TRUE(eventually([&] { return device.sessions() == 0; }));
}

TEST_F(KitTest, AWrongPasswordIsReported) {
    init();
    const TestDevice device;
    const int conn = connect(device, "wrong");
    EXPECT_TRUE(wait_for({conn, VYXC_EVENT_CONNECT, VYXC_CTYPE_TCP, VYXC_ERR_USER_VERIFY}));
    vyxc_close_conn(conn);
}

TEST_F(KitTest, EncryptionFollowsTheArgument) {
    init();
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    const TestDevice plain;
    const TestDevice encrypting({.encrypt_type = 1});
    const struct {
        const TestDevice& device;
        int encrypt;
        int ec;
    } cases[] = {
        {plain, VYXC_ENCRYPT_OFF, 0},
        {encrypting, VYXC_ENCRYPT_ON, 0},
        {encrypting, VYXC_ENCRYPT_OFF, VYXC_ERR_ENCRYPT_TYPE},
        // Nothing tells the kit what the device wants, so it asks for none.
        {plain, VYXC_ENCRYPT_ASK, 0},
        {plain, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encrypt);
        const int conn = connect(c.device, kPassword, c.encrypt);
        EXPECT_TRUE(wait_for({conn, VYXC_EVENT_CONNECT, VYXC_CTYPE_TCP, c.ec}));
        vyxc_close_conn(conn);
    }
}

TEST_F(KitTest, AConnectThatCannotStartLeavesNothing) {
    init();
    EXPECT_EQ(vyxc_connect_by_hostname(nullptr, 1, kUser, kPassword, 0, 1, 0), VYXC_ERR_INVALID_PARAM);
    // Closing an id that was never given, or twice, only logs.
    vyxc_close_conn(0);
    vyxc_close_conn(-1);
    const TestDevice device;
    const int conn = log_in(device);
    vyxc_close_conn(conn);
    vyxc_close_conn(conn);
    EXPECT_EQ(vyxc_set_conn_user_data(conn, nullptr, 0), VYXC_ERR_INVALID_HANDLE);
}

TEST_F(KitTest, ACallbackMayCloseItsOwnConnection) {
    init();
    on_event([](const Event& event) { vyxc_close_conn(event.conn); });
    const TestDevice device;
    const int conn = log_in(device);
    EXPECT_TRUE(
        eventually([&] { return vyxc_set_conn_user_data(conn, nullptr, 0) == VYXC_ERR_INVALID_HANDLE; }));
    EXPECT_TRUE(eventually([&] { return device.sessions() == 0; }));
}

TEST_F(KitTest, ACallbackCannotReleaseTheKit) {
    init();
    std::atomic<int> after_release = 1;
    on_event([&](const Event& event) {
        vyxc_release_sdk();
        after_release = vyxc_set_conn_user_data(event.conn, nullptr, 0);
    });
    const TestDevice device;
    log_in(device);
    EXPECT_TRUE(eventually([&] { return after_release == 0; }));
}

TEST_F(KitTest, ACallbackCannotResetTheKit) {
    init();
    std::atomic<int> reset = 1;
    on_event([&](const Event&) { reset = vyxc_reset_sdk(); });
    const TestDevice device;
    const int conn = log_in(device);
    EXPECT_TRUE(eventually([&] { return reset != 1; }));
    EXPECT_EQ(reset, VYXC_ERR_REPEAT_CALL);
    on_event(nullptr);
    EXPECT_EQ(vyxc_set_conn_user_data(conn, nullptr, 0), 0);
    vyxc_close_conn(conn);
}

TEST_F(KitTest, TheApplicationsPointersStayWhereTheyArePut) {
    init();
    const TestDevice device;
    const int conn = log_in(device);
    int mine = 0;
    for (int locked : {0, 1}) {
        SCOPED_TRACE(locked);
        EXPECT_EQ(vyxc_get_conn_user_data(conn, locked), locked ? &mine : nullptr);
        EXPECT_EQ(vyxc_set_conn_user_data(conn, &mine, locked), 0);
        EXPECT_EQ(vyxc_get_conn_user_data(conn, locked), &mine);
        EXPECT_EQ(vyxc_set_conn_user_data(conn + 1, &mine, locked), VYXC_ERR_INVALID_HANDLE);
        EXPECT_EQ(vyxc_get_conn_user_data(conn + 1, locked), nullptr);
        // Streams 0 and 1 are the session's own; no other is open.
        EXPECT_EQ(vyxc_set_stream_user_data(conn, 2, &mine, locked), VYXC_ERR_INVALID_HANDLE);
        EXPECT_EQ(vyxc_get_stream_user_data(conn, 2, locked), nullptr);
        EXPECT_EQ(vyxc_set_stream_user_data(conn + 1, 2, &mine, locked), VYXC_ERR_INVALID_HANDLE);
        EXPECT_EQ(vyxc_get_stream_user_data(conn + 1, 2, locked), nullptr);
    }

    // A callback may use them too, whatever it says of the locks.
    std::atomic<void*> seen = nullptr;
    on_event([&](const Event& event) {
        if (event.type == VYXC_EVENT_CONNECT) seen = vyxc_get_conn_user_data(event.conn, 1);
    });
    vyxc_close_conn(conn);
    const int other = connect(device);
    ASSERT_GE(other, 0);
    EXPECT_EQ(vyxc_set_conn_user_data(other, &mine, 0), 0);
    EXPECT_TRUE(wait_for({other, VYXC_EVENT_CONNECT, VYXC_CTYPE_TCP, 0}));
    // The event is recorded before the hook runs.
    EXPECT_TRUE(eventually([&] { return seen.load() == &mine; }));
}

TEST_F(KitTest, ThePasswordIsNeverLogged) {
    init();
    const TempDir logs;
    vyxc_enable_log(VYXC_LOG_ALL, logs.path().c_str(), VYXC_LOG_NONE);
    const TestDevice device;
    const int conn = connect(device, "Zq7-password-Zq7");
    EXPECT_TRUE(wait_for({conn, VYXC_EVENT_CONNECT, VYXC_CTYPE_TCP, VYXC_ERR_USER_VERIFY}));
    vyxc_close_conn(conn);
    vyxc_release_sdk();

    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
        text += read_file(entry.path().string());
    EXPECT_THAT(text, HasSubstr("vyxc_connect_by_hostname(127.0.0.1,"));
    EXPECT_THAT(text, Not(HasSubstr("Zq7")));
}

TEST_F(KitTest, NoRegionIsKnownWithoutTheDirectory) {
    init();
    EXPECT_EQ(vyxc_get_region_name(), nullptr);
}

}  // namespace
}  // namespace vyx::test
