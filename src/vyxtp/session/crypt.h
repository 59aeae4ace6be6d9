// The default ciphers, and the random bytes that keys are made of. Any thread may call them; none throws.
#pragma once

#include "kernel/bytes.h"

namespace vyx {

constexpr size_t kAesBlockSize = 16;

// Each returns the length of the output, or -1. `out` is no longer than INT_MAX.

// ECB mode with PKCS#7 padding.
int vyx_crypt_aes_encrypt(ByteView key, ByteView in, ByteSpan out);
// Needs room for the padding too. Only its last byte is looked at: devices fill the others as they like.
int vyx_crypt_aes_decrypt(ByteView key, ByteView in, ByteSpan out);
// PKCS#1 v1.5, in as many blocks as the input needs. `key` is [BE32 n][modulus][BE32 e][public exponent].
int vyx_crypt_rsa_pub_encrypt(ByteView key, ByteView in, ByteSpan out);

// False when the system has no entropy to give.
[[nodiscard]] bool vyx_crypt_random(ByteSpan out);

// Zeroes the bytes in a way that the compiler cannot leave out.
void vyx_crypt_wipe(ByteSpan secret);

}  // namespace vyx
