#include "net/http.h"

#include <new>

#include "kernel/error.h"
#include "net/http_syntax.h"
#include "net/resolver.h"
#include "net/rpc.h"

namespace vyx {

struct vyx_http_t {
    vyx_http_proc_t proc;
    void* user;
    vyx_rpc_ptr rpc;
};

namespace {

// The owner's loop stands still meanwhile, so this is well below the deadline of its other exchanges.
constexpr int kResolveLimitMs = 5000;

int on_answer(vyx_rpc_t*, int ec, ByteView received, const vyx_sock_addr_t* peer, void* user) {
    auto* http = static_cast<vyx_http_t*>(user);
    if (ec < 0) {
        http->proc(http, ec, 0, {}, nullptr, http->user);
        return -1;
    }
    const HttpResponse response = parse_http_response(received, kMaxRpcAnswerSize);
    if (response.state == HttpResponse::kComplete) {
        http->proc(http, 0, response.status, response.body, peer, http->user);
    }
    return response.state;
}

int start(vyx_http_t& http, vyx_serv_t& serv, std::string_view url_text, ByteView body,
          const RunFlag* caller) {
    if (!http.proc) return VYXC_ERR_INVALID_PARAM;
    const auto url = parse_http_url(url_text);
    vyx_sock_addr_t server;
    if (!url || vyx_resol_get_addr(server, url->host, url->port, kResolveLimitMs, caller) != 0) {
        return VYXC_ERR_PARSE_ADDR;
    }
    Buffer request;
    int error = format_http_post(*url, body, request);
    if (error == 0) http.rpc = vyx_rpc_request(serv, server, std::move(request), on_answer, &http, error);
    return error;
}

}  // namespace

vyx_http_ptr vyx_http_post(vyx_serv_t& serv, std::string_view url, ByteView body, vyx_http_proc_t proc,
                           void* user, int& error, const RunFlag* caller) {
    vyx_http_ptr http(new (std::nothrow) vyx_http_t{proc, user});
    error = http ? start(*http, serv, url, body, caller) : VYXC_ERR_NO_MEMORY;
    if (error != 0) return nullptr;
    return http;
}

void vyx_http_free(vyx_http_t* http) {
    delete http;
}

}  // namespace vyx
