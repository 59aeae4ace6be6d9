// The default cipher procs. They run for every encrypted trunk and see keys, so they log nothing.
#include "vyx_client.h"
#include "vyxtp/session/crypt.h"

namespace {

using Cipher = int(vyx::ByteView key, vyx::ByteView in, vyx::ByteSpan out);

bool is_buffer(const uint8_t* data, int length) {
    return length == 0 || (length > 0 && data != nullptr);
}

int run(Cipher& cipher, const uint8_t* key, int key_len, const uint8_t* in, int in_len, uint8_t* out,
        int out_cap) {
    if (!is_buffer(key, key_len) || !is_buffer(in, in_len) || !is_buffer(out, out_cap)) return -1;
    return cipher(vyx::ByteView(key, key_len), vyx::ByteView(in, in_len), vyx::ByteSpan(out, out_cap));
}

}  // namespace

int VYXC_CALL vyxc_default_encrypt_proc(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                        int in_len, uint8_t* out, int out_cap) {
    if (type != VYXC_CRYPT_AES && type != VYXC_CRYPT_RSA) return -1;
    Cipher& cipher = type == VYXC_CRYPT_AES ? vyx::vyx_crypt_aes_encrypt : vyx::vyx_crypt_rsa_pub_encrypt;
    return run(cipher, key, key_len, in, in_len, out, out_cap);
}

int VYXC_CALL vyxc_default_decrypt_proc(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                        int in_len, uint8_t* out, int out_cap) {
    if (type != VYXC_CRYPT_AES) return -1;
    return run(vyx::vyx_crypt_aes_decrypt, key, key_len, in, in_len, out, out_cap);
}
