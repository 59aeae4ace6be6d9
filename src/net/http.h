// One HTTP POST, on top of the request client and under its rules (net/rpc.h).
#pragma once

#include <string_view>

#include "kernel/bytes.h"
#include "kernel/owned.h"
#include "kernel/thread.h"
#include "net/serv.h"

namespace vyx {

struct vyx_http_t;

// Given the whole response, whatever its status; or an `ec` below 0, with status 0, no body and a null
// `peer`. It may free the request, which ends the life of `body` and `peer`. A request that is kept
// beyond its deadline after a response is reported once more, with VYXC_ERR_TIMEOUT.
using vyx_http_proc_t = void (*)(vyx_http_t* http, int ec, int status, ByteView body,
                                 const vyx_sock_addr_t* peer, void* user);

// At any time, but before its service is destroyed.
void vyx_http_free(vyx_http_t* http);
using vyx_http_ptr = Owned<vyx_http_t, vyx_http_free>;

// Sets `error` to 0, or to the reason why it returns null. It copies `body`, and never calls `proc` itself.
// It may wait some seconds for the host's address, but no longer than `caller` runs. An IPv6 literal
// stands in brackets.
vyx_http_ptr vyx_http_post(vyx_serv_t& serv, std::string_view url, ByteView body, vyx_http_proc_t proc,
                           void* user, int& error, const RunFlag* caller = nullptr);

}  // namespace vyx
