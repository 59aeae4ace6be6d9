#include "client/worker/kvr_request.h"

#include <algorithm>

#include "kernel/error.h"
#include "kernel/log.h"

namespace vyx {
namespace {

constexpr std::string_view kPath = "/get_dsidx";

// Letters, digits and what names and literals use between them.
bool is_host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
}

}  // namespace

std::optional<std::string> kvr_request_url(const vyx_server_entry_t& server) {
    const std::string_view host = server.host_text();
    if (host.empty() || !std::ranges::all_of(host, is_host_character)) return std::nullopt;
    const bool ipv6 = host.find(':') != host.npos;
    // Appended piece by piece: g++ 12 at -O3 warns falsely about a temporary string's own copy.
    std::string url = "http://";
    if (ipv6) url += '[';
    url += host;
    if (ipv6) url += ']';
    url += ':';
    url += std::to_string(server.port);
    url += kPath;
    return url;
}

vyx_http_ptr vyx_sdk_send_kvr_get_dsidx(vyx_serv_t& serv, std::span<const vyx_server_entry_t> servers,
                                        int start, ByteView body, vyx_http_proc_t proc, void* user,
                                        int& error, vyx_kvr_index_hook_t hook, const RunFlag* caller) {
    for (int i = std::max(start, 0); i < static_cast<int>(servers.size()); ++i) {
        const vyx_server_entry_t& server = servers[i];
        const auto url = kvr_request_url(server);
        if (!url) continue;
        int ignored;
        auto http = vyx_http_post(serv, *url, body, proc, user, ignored, caller);
        if (!http) continue;
        const std::string host(server.host_text());
        VYX_DEBUG("send req to kvr:%s, port:%d", host.c_str(), static_cast<int>(server.port));
        VYX_LOG(kKindEdk, VYXC_LOG_DEBUG, "send req to kvr:%s, port:%d", host.c_str(),
                static_cast<int>(server.port));
        if (hook) hook(user, i);
        error = 0;
        return http;
    }
    error = VYXC_ERR_FAILED;
    return nullptr;
}

}  // namespace vyx
