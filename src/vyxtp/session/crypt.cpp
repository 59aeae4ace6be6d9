#include "vyxtp/session/crypt.h"

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <array>

namespace vyx {
namespace {

constexpr size_t kMaxAesKeySize = 32;
// What PKCS#1 v1.5 adds to each block, at the least.
constexpr size_t kRsaPaddingSize = 11;

constexpr size_t kSeedSize = 48;
constexpr int kReseedInterval = 10'000;

// A context of mbed TLS. Freeing one also wipes it.
template <class T, void (*Init)(T*), void (*Free)(T*)>
class Context {
public:
    Context() { Init(&context_); }
    ~Context() { Free(&context_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    T* get() { return &context_; }

private:
    T context_;
};

using Aes = Context<mbedtls_aes_context, mbedtls_aes_init, mbedtls_aes_free>;
using Entropy = Context<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using Drbg = Context<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;
// RSA is reached through the pk layer, whose calls are the same in versions 2 and 3.
using PublicKey = Context<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;

// Made anew for each use: a login needs four, and threads then share nothing.
class Generator {
public:
    bool seed() {
        const ByteView personalisation = as_bytes("vyx_crypt_rsa_pub_encrypt");
        mbedtls_ctr_drbg_set_entropy_len(drbg_.get(), kSeedSize);
        mbedtls_ctr_drbg_set_reseed_interval(drbg_.get(), kReseedInterval);
        return mbedtls_ctr_drbg_seed(drbg_.get(), mbedtls_entropy_func, entropy_.get(),
                                     personalisation.data(), personalisation.size()) == 0;
    }

    mbedtls_ctr_drbg_context* get() { return drbg_.get(); }

private:
    Entropy entropy_;
    Drbg drbg_;
};

bool set_key(Aes& aes, decltype(mbedtls_aes_setkey_enc) schedule, ByteView key) {
    // A huge size must not wrap round to a valid number of bits.
    return key.size() <= kMaxAesKeySize &&
           schedule(aes.get(), key.data(), static_cast<unsigned>(key.size() * 8)) == 0;
}

bool crypt_blocks(Aes& aes, int mode, ByteView in, ByteSpan out) {
    for (size_t at = 0; at < in.size(); at += kAesBlockSize) {
        if (mbedtls_aes_crypt_ecb(aes.get(), mode, &in[at], &out[at]) != 0) return false;
    }
    return true;
}

bool load_public_key(PublicKey& key, ByteView blob) {
    ByteReader in(blob);
    const auto modulus = in.length_prefixed();
    const auto exponent = in.length_prefixed();
    if (!modulus || !exponent) return false;
    if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0) return false;
    return mbedtls_rsa_import_raw(mbedtls_pk_rsa(*key.get()), modulus->data(), modulus->size(), nullptr, 0,
                                  nullptr, 0, nullptr, 0, exponent->data(), exponent->size()) == 0;
}

}  // namespace

int vyx_crypt_aes_encrypt(ByteView key, ByteView in, ByteSpan out) {
    const ByteView tail = in.last(in.size() % kAesBlockSize);
    const size_t whole = in.size() - tail.size();
    Aes aes;
    if (out.size() < whole + kAesBlockSize || !set_key(aes, mbedtls_aes_setkey_enc, key)) return -1;

    std::array<uint8_t, kAesBlockSize> last;
    last.fill(static_cast<uint8_t>(kAesBlockSize - tail.size()));
    std::copy(tail.begin(), tail.end(), last.begin());
    const bool done = crypt_blocks(aes, MBEDTLS_AES_ENCRYPT, in.first(whole), out) &&
                      crypt_blocks(aes, MBEDTLS_AES_ENCRYPT, last, out.subspan(whole));
    return done ? static_cast<int>(whole + kAesBlockSize) : -1;
}

int vyx_crypt_aes_decrypt(ByteView key, ByteView in, ByteSpan out) {
    if (in.empty() || in.size() % kAesBlockSize != 0 || out.size() < in.size()) return -1;
    Aes aes;
    if (!set_key(aes, mbedtls_aes_setkey_dec, key) || !crypt_blocks(aes, MBEDTLS_AES_DECRYPT, in, out)) {
        return -1;
    }
    const size_t padding = out[in.size() - 1];
    return padding <= in.size() ? static_cast<int>(in.size() - padding) : -1;
}

int vyx_crypt_rsa_pub_encrypt(ByteView key, ByteView in, ByteSpan out) {
    PublicKey rsa;
    Generator random;
    if (!load_public_key(rsa, key) || !random.seed()) return -1;
    const size_t block_size = mbedtls_pk_get_len(rsa.get());
    if (block_size <= kRsaPaddingSize) return -1;

    size_t total = 0;
    while (!in.empty()) {
        const size_t count = std::min(in.size(), block_size - kRsaPaddingSize);
        const ByteSpan room = out.subspan(total);
        size_t written = 0;
        if (mbedtls_pk_encrypt(rsa.get(), in.data(), count, room.data(), &written, room.size(),
                               mbedtls_ctr_drbg_random, random.get()) != 0) {
            return -1;
        }
        in = in.subspan(count);
        total += written;
    }
    return static_cast<int>(total);
}

bool vyx_crypt_random(ByteSpan out) {
    Generator random;
    return random.seed() && mbedtls_ctr_drbg_random(random.get(), out.data(), out.size()) == 0;
}

void vyx_crypt_wipe(ByteSpan secret) {
    if (!secret.empty()) mbedtls_platform_zeroize(secret.data(), secret.size());
}

}  // namespace vyx
