#include "net/http.h"

#include "kernel/error.h"
#include "net/loopback.h"
#include "net/name_service.h"
#include "net/rpc.h"

namespace vyx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Http : public ExchangeTest {
protected:
    // Only "kvr.example" has an address.
    void SetUp() override {
        const auto look_up = [](std::string_view host, AddressFamily family) {
            const bool known = host == "kvr.example" && family != AddressFamily::kIpv6;
            return std::vector(known, address("127.0.0.1"));
        };
        ASSERT_EQ(vyx_resol_init_with({.lookup_host = look_up}), 0);
        ExchangeTest::SetUp();
    }

    // Frees the request, as its owners do.
    static void on_response(vyx_http_t* http, int ec, int status, ByteView body, const vyx_sock_addr_t* peer,
                            void* user) {
        auto& test = *static_cast<Http*>(user);
        EXPECT_EQ(http, test.http.get());
        EXPECT_TRUE(ec == 0 ? peer && *peer == local_address(test.listener) : !peer);
        test.reports.push_back(std::to_string(ec) + ' ' + std::to_string(status) + ' ' +
                               std::string(as_text(body)));
        test.http.reset();
    }

    int post(const std::string& url, std::string_view body = {}, const RunFlag* caller = nullptr) {
        int error = 1;
        http = vyx_http_post(*serv, url, as_bytes(body), on_response, this, error, caller);
        EXPECT_EQ(http != nullptr, error == 0);
        return error;
    }

    std::string url(const std::string& host, const std::string& path = "") {
        return "http://" + host + ':' + std::to_string(local_address(listener).port) + path;
    }

    void expect_request(std::string_view expected) {
        accept_client();
        EXPECT_EQ(read_request(expected.size()), expected);
    }

    void post_nothing() {
        ASSERT_EQ(post(url("127.0.0.1")), 0);
        expect_request("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    }

    std::vector<std::string> reports;
    vyx_http_ptr http;
};

TEST_F(Http, PostsItsBodyAndWaitsForTheLastPieceOfTheResponse) {
    const std::string body(as_text(pattern(1000)));
    ASSERT_EQ(post(url("kvr.example", "/get_dsidx"), body), 0);
    expect_request("POST /get_dsidx HTTP/1.1\r\nHost: kvr.example\r\nContent-Length: 1000\r\n\r\n" + body);

    for (const char* piece : {"HT", "TP/1.1 404 Not Found\r\nContent-Length: 2", "0\r\n\r", "\n0123456789"}) {
        answer(piece);
        pass_after(1'000);
        EXPECT_THAT(reports, IsEmpty());
    }
    answer("abcdefghij");
    pass_after(kRpcTimeoutMs);
    EXPECT_THAT(reports, ElementsAre("0 404 0123456789abcdefghij"));
}

TEST_F(Http, ReachesAnIpv6Literal) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 here";
    listener = listening("::1");
    ASSERT_EQ(post(url("[::1]", "/x"), "hi"), 0);
    expect_request("POST /x HTTP/1.1\r\nHost: [::1]\r\nContent-Length: 2\r\n\r\nhi");
    answer("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_THAT(reports, ElementsAre("0 200 "));
}

TEST_F(Http, ReportsAWrongOrMissingResponseOnce) {
    const struct {
        const char* response;
        bool hang_up;
        const char* report;
    } cases[] = {
        {"SSH-2.0\r\n", false, "-19 0 "},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, "-19 0 "},
        {"HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n", false, "-19 0 "},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true, "-21 0 "},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", false, "-13 0 "},
        {"", true, "-21 0 "},
        {"", false, "-13 0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        post_nothing();
        answer(c.response);
        if (c.hang_up) {
            server.reset();
            ASSERT_TRUE(run_until([&] { return !http; }));
        }
        pass_after(kRpcTimeoutMs);
        EXPECT_THAT(std::exchange(reports, {}), ElementsAre(c.report));
    }
}

TEST_F(Http, AnAbandonedRequestHangsUpAndLeavesNothingBehind) {
    LeakCheck leaks;
    post_nothing();
    answer("HTTP/1.1 200");
    http.reset();
    wait_readable(server);
    server.reset();
    pass_after(kRpcTimeoutMs);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Http, RefusesToStart) {
    RunFlag stopped;
    stopped.stop();
    EXPECT_EQ(post("ftp://kvr.example"), VYXC_ERR_PARSE_ADDR);
    EXPECT_EQ(post(url("unknown.example"), {}, &stopped), VYXC_ERR_PARSE_ADDR);
    EXPECT_EQ(post(url(std::string(1024, 'h'))), VYXC_ERR_PARSE_ADDR);
    EXPECT_EQ(post(url("127.0.0.1", std::string(32'768, '/'))), VYXC_ERR_SERIALIZE);
    EXPECT_EQ(post("http://255.255.255.255"), VYXC_ERR_CONNECT_FAILED);
    EXPECT_THAT(reports, IsEmpty());
}

}  // namespace
}  // namespace vyx::test
