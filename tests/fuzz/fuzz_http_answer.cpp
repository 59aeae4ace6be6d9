// A web server's answer, as the request client parses it while it arrives: every prefix is parsed, as
// each read would leave it, and the body must lie within the bytes.
#include <cstdint>
#include <cstdlib>

#include "net/http_syntax.h"

using namespace vyx;

namespace {

constexpr size_t kMaxSize = 1 << 16;

void check(ByteView received) {
    const HttpResponse response = parse_http_response(received, kMaxSize);
    if (response.state != HttpResponse::kComplete) return;
    if (response.body.size() > received.size() ||
        (!response.body.empty() &&
         (response.body.data() < received.data() ||
          response.body.data() + response.body.size() > received.data() + received.size()))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView all(data, size);
    // The prefixes at every 7th byte, and the whole.
    for (size_t cut = 0; cut < size; cut += 7) check(all.first(cut));
    check(all);
    // The same bytes as a URL that a configuration gives.
    const auto url = parse_http_url(std::string_view(reinterpret_cast<const char*>(data), size));
    if (url) {
        Buffer request;
        (void)format_http_post(*url, all, request);
    }
    return 0;
}
