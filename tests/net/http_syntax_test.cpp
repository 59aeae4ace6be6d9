#include "net/http_syntax.h"

#include <sstream>

#include "support/support.h"

namespace vyx::test {
namespace {

constexpr size_t kMaxSize = 1000;

std::string describe_url(std::string_view text) {
    const auto url = parse_http_url(text);
    if (!url) return "refused";
    return (std::ostringstream() << url->host_field << ' ' << url->host << ' ' << url->port << ' '
                                 << url->path)
        .str();
}

std::string describe_response(std::string_view text) {
    const Bytes exact(text.begin(), text.end());  // so that a sanitizer sees a read past the end
    const HttpResponse response = parse_http_response(exact, kMaxSize);
    if (response.state == HttpResponse::kMalformed) return "malformed";
    if (response.state == HttpResponse::kIncomplete) return "incomplete";
    return std::to_string(response.status) + ' ' + std::string(as_text(response.body));
}

TEST(HttpUrl, IsSplit) {
    EXPECT_EQ(describe_url("http://kvr.example"), "kvr.example kvr.example 80 /");
    EXPECT_EQ(describe_url("HTTP://Host:65535/a/b?c=d:e"), "Host Host 65535 /a/b?c=d:e");
    EXPECT_EQ(describe_url("http://host/a:1"), "host host 80 /a:1");
    EXPECT_EQ(describe_url("http://[::1]"), "[::1] ::1 80 /");
    EXPECT_EQ(describe_url("http://[2001:db8::1]:81/x"), "[2001:db8::1] 2001:db8::1 81 /x");
}

TEST(HttpUrl, IsRefused) {
    for (const char* url :
         {"", "http:/", "https://host", "http://", "http:///path", "http://:80",
          "http://host:", "http://host:0", "http://host:-1", "http://host:65536", "http://host:4294967376",
          "http://host:8x", "http://::1", "http://[", "http://[]", "http://[::1/]", "http://[::1]80"}) {
        EXPECT_EQ(describe_url(url), "refused") << url;
    }
}

TEST(HttpResponse, IsParsed) {
    const std::pair<std::string, const char*> cases[] = {
        {"HTTP/1.1 404 Not Found\r\nServer: x\r\nContent-Length: 4\r\n\r\ngone", "404 gone"},
        {"http/1.0 200\r\ncontent-LENGTH:\t 002 \r\n\r\nokand more", "200 ok"},
        {"HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nok", "200 ok"},
        {"HTTP/1.1 204 No Content\r\n\r\nignored", "204 "},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Content-Length: 9\r\n\r\nok", "200 ok"},
        {"HTTP/1.1 200 Content-Length: 9\r\n\r\nContent-Length: 9\r\n\r\n", "200 "},
        {"HTTP/1.1\r\nAge: 200\r\n\r\n", "0 "},
        {"HTTP/1.1 4294967496 OK\r\n\r\n", "0 "},
        {"HTTP/1.1 200 OK\r\nContent-Length: 960\r\n\r\n", "incomplete"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 961\r\n\r\n", "malformed"},
        {"HTTP/1.1 200 " + std::string(kMaxSize, 'x') + "\r\n\r\n", "malformed"},
        {"HTX", "malformed"},
        {"<html>HTTP/1.1 200 OK\r\n\r\n", "malformed"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(describe_response(text), expected) << text;
}

TEST(HttpResponse, NeedsALengthThatIsANumber) {
    for (std::string length :
         {"", "-1", "+1", "abc", "1x", "1 1", "4294967297", "18446744073709551615", "18446744073709551617"}) {
        EXPECT_EQ(describe_response("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\nx"),
                  "malformed")
            << length;
    }
}

TEST(HttpResponse, IsIncompleteWhereverItIsCut) {
    const std::string_view whole = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012\r\n\r\n789";
    for (size_t size = 0; size < whole.size(); ++size) {
        EXPECT_EQ(describe_response(whole.substr(0, size)), "incomplete") << size;
    }
    EXPECT_EQ(describe_response(whole), "200 012\r\n\r\n789");
}

}  // namespace
}  // namespace vyx::test
