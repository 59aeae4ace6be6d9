// A session's keys and its use of the application's cipher procs. Only the driving thread uses it.
#pragma once

#include <optional>

#include "kernel/buffer.h"
#include "vyx_client.h"
#include "vyxtp/session/secret.h"

namespace vyx {

// The output of `proc`, which lies in `out`. Nothing when there is no proc or no key, when the proc
// fails, and when it claims to have written more than there was room for.
std::optional<ByteView> run_cipher(vyxc_crypt_proc_t proc, int type, ByteView key, ByteView in, ByteSpan out);

struct SessionCipher {
    // Each gives 0, VYXC_ERR_NO_MEMORY or VYXC_ERR_FAILED. `out` is valid until the next call of the same
    // one.
    int encrypt_trunk(ByteView first, ByteView second, ByteView& out);
    int decrypt_trunk(ByteView payload, ByteView& out);

    vyxc_crypt_proc_t encrypt = nullptr;
    vyxc_crypt_proc_t decrypt = nullptr;
    Secret key;  // empty until the login has made or received it

private:
    Buffer joined_;
    Buffer encrypted_;
    Buffer decrypted_;
};

}  // namespace vyx
