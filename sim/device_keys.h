// What a device needs to accept an encrypted login: an RSA-2048 key pair, made for the simulated device.
#pragma once

#include "kernel/bytes.h"
#include "vyx_client.h"

namespace vyx::sim {

ByteView device_public_key();
ByteView device_private_key();

// vyxc_crypt_proc_t procs. Encrypting does AES only: a device never needs the other side's key.
int VYXC_CALL device_encrypt_proc(int type, const uint8_t* key, int key_len, const uint8_t* in, int in_len,
                                  uint8_t* out, int out_cap);
// AES as the default proc does it, and RSA with the private key. Thread-safe.
int VYXC_CALL device_decrypt_proc(int type, const uint8_t* key, int key_len, const uint8_t* in, int in_len,
                                  uint8_t* out, int out_cap);

}  // namespace vyx::sim
