// What a device needs to accept an encrypted login. The key pair is RSA-2048, and for tests only.
#pragma once

#include "kernel/bytes.h"
#include "vyx_client.h"

namespace vyx::test {

ByteView device_public_key();
ByteView device_private_key();

// A vyxc_crypt_proc_t: AES as the default proc does it, and RSA with the private key. Thread-safe.
int VYXC_CALL device_decrypt_proc(int type, const uint8_t* key, int key_len, const uint8_t* in, int in_len,
                                  uint8_t* out, int out_cap);

}  // namespace vyx::test
