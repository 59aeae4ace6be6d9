/*
 * Checks how the configuration getters turn ini text into numbers and optional strings. A test
 * names a temporary file, writes it, and calls the getters; rewriting the file partway through
 * shows that a later call sees the new content. A number that cannot be used comes back as 0, a
 * string as nullopt.
 */
#include "kernel/config.h"

#include "support/support.h"

namespace vyx::test {
namespace {

TEST(Config, ANumberIsSetOnlyWhenItStartsWithADigit) {
    const struct {
        const char* text;
        int number;
    } cases[] = {
        {"1200", 1200},
        {"0", 0},
        {"12abc", 12},
        {"7 8", 7},
        {"-5", 0},
        {" 12", 0},
        {"abc", 0},
        {"", 0},
        {"+3", 0},
        {"0x10", 0},
        {"99999999999", 2147483647},  // more than an int holds: as much as there can be
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vyx_config_parse_number(c.text), c.number);
    }
}

TEST(Config, ReadsEachKeyFromTheFileAfresh) {
    TempDir dir;
    const std::string path = dir.path("vyxoral.ini");
    vyx_config_set_path_for_test(path);
    EXPECT_EQ(vyx_config_get_udt_mss(), 0);  // no file yet

    // The lengths sit on both sides of a limit: 31 digits are read and held at 2147483647, while
    // 32 give 0. A host of 255 characters comes back whole, and one of 256 gives nullopt.
    const std::string digits31(31, '1'), digits32(32, '1'), host255(255, 'h'), host256(256, 'h');
    write_file(path,
               "[core]\nudt_mss = 1400\nconn_worker_thread_conn_num=12x\n"
               "[adk]\ntrans_port=-40000\nudt_recv_buf=" +
                   digits31 + "\nudt_send_buf=" + digits32 + "\nkvr_addr=" + host255 +
                   "\nlog_serv_peer=10.1.2.3\n");
    EXPECT_EQ(vyx_config_get_udt_mss(), 1400);
    EXPECT_EQ(vyx_config_get_conn_worker_thread_conn_num(), 12);
    // The minus sign is not a digit, so -40000 gives 0, not a negative port.
    EXPECT_EQ(vyx_config_get_trans_port(), 0);
    EXPECT_EQ(vyx_config_get_udt_recv_buf(), 2147483647);
    EXPECT_EQ(vyx_config_get_udt_send_buf(), 0);  // too long to be read at all
    EXPECT_EQ(vyx_config_get_kvr_addr(), host255);
    EXPECT_EQ(vyx_config_get_log_serv_peer(), "10.1.2.3");

    write_file(path, "[adk]\nkvr_addr=" + host256 + "\nlog_serv_peer=\n[core]\nudt_mss=900\n");
    EXPECT_EQ(vyx_config_get_kvr_addr(), std::nullopt);
    // A key that is present with an empty value counts as unset.
    EXPECT_EQ(vyx_config_get_log_serv_peer(), std::nullopt);
    EXPECT_EQ(vyx_config_get_udt_mss(), 900);
}

TEST(Config, WithoutAnyFileEveryKeyIsUnset) {
    vyx_config_set_path_for_test("");
    EXPECT_EQ(vyx_config_get_trans_port(), 0);
    EXPECT_EQ(vyx_config_get_kvr_addr(), std::nullopt);
}

}  // namespace
}  // namespace vyx::test
