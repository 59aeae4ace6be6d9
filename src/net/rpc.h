// The request client: one request and its answer over a TCP connection of their own.
//
// An exchange runs inside its owner's service passes, and belongs to the thread that runs them.
#pragma once

#include <cstddef>

#include "kernel/buffer.h"
#include "kernel/owned.h"
#include "net/serv.h"

namespace vyx {

// For connecting, sending and receiving together. It is never extended.
constexpr uint64_t kRpcTimeoutMs = 10'000;

// Far above any real answer, and all that a server can make us hold.
constexpr size_t kMaxRpcAnswerSize = 16 * 1024 * 1024;

struct vyx_rpc_t;

// With `ec` 0 it is given everything received so far, and returns above 0 when that is a whole answer,
// 0 to wait for more, or below 0 for a malformed one, which it is then told of as VYXC_ERR_PARSE_DATA.
//
// With `ec` below 0 the exchange has failed: there are no bytes, `peer` is null, the result is ignored and
// no call follows.
//
// It may free the exchange in any call, which ends the life of `received` and `peer`. A completed exchange
// that is kept beyond its deadline is reported once more, with VYXC_ERR_TIMEOUT.
using vyx_rpc_proc_t = int (*)(vyx_rpc_t* rpc, int ec, ByteView received, const vyx_sock_addr_t* peer,
                               void* user);

// At any time, but before its service is destroyed.
void vyx_rpc_free(vyx_rpc_t* rpc);
using vyx_rpc_ptr = Owned<vyx_rpc_t, vyx_rpc_free>;

// Sets `error` to 0, or to the reason why it returns null. It never calls `proc` itself.
vyx_rpc_ptr vyx_rpc_request(vyx_serv_t& serv, const vyx_sock_addr_t& server, Buffer request,
                            vyx_rpc_proc_t proc, void* user, int& error);

}  // namespace vyx
