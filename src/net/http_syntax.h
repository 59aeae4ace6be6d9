// The little of HTTP that we speak, as functions of bytes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/buffer.h"
#include "kernel/bytes.h"

namespace vyx {

// Its texts point into the URL.
struct HttpUrl {
    std::string_view host_field;  // as written, for the Host header
    std::string_view host;        // without the brackets of an IPv6 literal
    uint16_t port;
    std::string_view path;
};

// http://host[:port][/path]
std::optional<HttpUrl> parse_http_url(std::string_view url);

// 0, VYXC_ERR_SERIALIZE when the header would be too long, or VYXC_ERR_NO_MEMORY.
int format_http_post(const HttpUrl& url, ByteView body, Buffer& out);

struct HttpResponse {
    // The values are what the request client expects of a parser.
    enum State { kMalformed = -1, kIncomplete = 0, kComplete = 1 };

    State state;
    int status = 0;  // 0 when the status line has no number
    ByteView body;   // points into the bytes parsed
};

// `received` is the response from its first byte. The body is as long as Content-Length says, and empty
// without one. A response that announces more than `max_size` bytes in all is malformed.
HttpResponse parse_http_response(ByteView received, size_t max_size);

}  // namespace vyx
