#include "vyxtp/session/session_cipher.h"

#include "vyxtp/session/session_log.h"
#include "vyxtp/session/sizes.h"

namespace vyx {
namespace {

// The decrypt buffer grows in whole steps, with at least one to spare for the proc's own use.
constexpr size_t kDecryptStep = 8192;

}  // namespace

std::optional<ByteView> run_cipher(vyxc_crypt_proc_t proc, int type, ByteView key, ByteView in,
                                   ByteSpan out) {
    if (!proc || key.empty()) return std::nullopt;
    const int length =
        proc(type, key.data(), length_of(key), in.data(), length_of(in), out.data(), length_of(out));
    if (length < 0 || length > length_of(out)) return std::nullopt;
    return out.first(length);
}

int SessionCipher::encrypt_trunk(ByteView first, ByteView second, ByteView& out) {
    ByteView clear = first.empty() ? second : first;
    if (!first.empty() && !second.empty()) {
        if (!joined_.assign(first) || !joined_.append(second)) return VYXC_ERR_NO_MEMORY;
        clear = joined_;
    }
    if (!encrypted_.reserve(kMaxTrunkSize)) return VYXC_ERR_NO_MEMORY;
    const auto result = run_cipher(encrypt, VYXC_CRYPT_AES, key.bytes(), clear, encrypted_.spare());
    if (!result || result->empty()) return VYXC_ERR_FAILED;
    out = *result;
    return 0;
}

int SessionCipher::decrypt_trunk(ByteView payload, ByteView& out) {
    if (!decrypted_.reserve((payload.size() / kDecryptStep + 2) * kDecryptStep)) return VYXC_ERR_NO_MEMORY;
    const auto result = run_cipher(decrypt, VYXC_CRYPT_AES, key.bytes(), payload, decrypted_.spare());
    if (!result) return VYXC_ERR_FAILED;
    out = *result;
    return 0;
}

}  // namespace vyx
