/*
 * Checks the default AES and RSA procs and the base64 functions against published vectors, padding
 * rules and bad arguments. The cipher tests go through run(), which turns a proc's -1 into an
 * empty optional, so that a refusal and an empty result stay distinct. The RSA round trip needs
 * the simulated device's decrypt proc, because the default one refuses RSA.
 */
#include "sim/device_keys.h"
#include "support/support.h"
#include "vyx_client.h"
#include "vyxtp/session/base64.h"

namespace vyx::test {
namespace {

// The capacity is the room the proc is told it has. Tests lower it to find the exact size at which
// a proc refuses.
std::optional<Bytes> run(vyxc_crypt_proc_t proc, int type, ByteView key, ByteView in,
                         size_t capacity = 1024) {
    Bytes out(capacity);
    const int length = proc(type, key.data(), static_cast<int>(key.size()), in.data(),
                            static_cast<int>(in.size()), out.data(), static_cast<int>(capacity));
    if (length == -1) return std::nullopt;
    // The proc returns the number of bytes it wrote, so the unused rest of the buffer is cut off
    // before any comparison.
    out.resize(length);
    return out;
}

constexpr auto encrypt = vyxc_default_encrypt_proc;
constexpr auto decrypt = vyxc_default_decrypt_proc;

TEST(Aes, MatchesPublishedVectors) {
    const struct {
        const char* key;
        const char* clear;
        const char* cipher;
    } cases[] = {
        // FIPS 197, C.1 and C.3
        {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
         "69C4E0D86A7B0430D8CDB78070B4C55A"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF", "8EA2B7CA516745BFEAFC49904B496089"},
        // SP 800-38A, F.1.5
        {"603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4",
         "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51",
         "F3EED1BDB5D2A03C064B5A7E3DB181F8591CCB10D410ED26DC5BA74A31362870"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        const Bytes out = run(encrypt, VYXC_CRYPT_AES, hex(c.key), hex(c.clear)).value();
        // Input that fills its last block gets a further block of padding: 16 clear bytes give 32,
        // and 32 give 48. The published vectors have no padding, so the last 16 bytes are left out
        // here, but the decryption below needs them.
        EXPECT_EQ(to_hex(ByteView(out).first(out.size() - 16)), c.cipher);
        EXPECT_EQ(run(decrypt, VYXC_CRYPT_AES, hex(c.key), out), hex(c.clear));
    }
}

// The ciphertext of exactly these sixteen bytes, without a block of padding.
Bytes block_of(const Bytes& key, const Bytes& clear) {
    // Sixteen clear bytes encrypt to 32, and the second half is padding alone. Cutting it off lets
    // a test choose the bytes that decryption will take for padding.
    Bytes out = run(encrypt, VYXC_CRYPT_AES, key, clear).value();
    out.resize(16);
    return out;
}

TEST(Aes, PadsWithTheCountAndReadsOnlyTheLastByte) {
    const Bytes key = pattern(32);
    // Empty input still gives one block, sixteen bytes of value 16. Thirteen bytes leave room for
    // three, each of value 3.
    EXPECT_EQ(run(encrypt, VYXC_CRYPT_AES, key, {}), block_of(key, Bytes(16, 16)));
    EXPECT_EQ(run(encrypt, VYXC_CRYPT_AES, key, hex("'thirteen byte'")),
              block_of(key, hex("'thirteen byte' 030303")));

    // The last byte says 3, so three bytes go, although the other two are AA and BB.
    EXPECT_EQ(run(decrypt, VYXC_CRYPT_AES, key, block_of(key, hex("'thirteen byte' AABB03"))),
              hex("'thirteen byte'"));
    // A last byte of 0 removes nothing, and 17 is more than a block holds, so it is an error.
    EXPECT_EQ(run(decrypt, VYXC_CRYPT_AES, key, block_of(key, Bytes(16, 0))), Bytes(16, 0));
    EXPECT_EQ(run(decrypt, VYXC_CRYPT_AES, key, block_of(key, Bytes(16, 17))), std::nullopt);
}

TEST(CipherProcs, RefuseBadArguments) {
    const Bytes key = pattern(32);
    const Bytes block = block_of(key, Bytes(16, 1));
    EXPECT_FALSE(run(encrypt, 0, key, block));
    EXPECT_FALSE(run(encrypt, 3, key, block));
    EXPECT_FALSE(run(decrypt, VYXC_CRYPT_RSA, key, block));
    EXPECT_FALSE(run(encrypt, VYXC_CRYPT_AES, pattern(31), block));
    // Sixteen bytes need 32 with their padding, one more than the room given.
    EXPECT_FALSE(run(encrypt, VYXC_CRYPT_AES, key, block, 31));
    EXPECT_FALSE(run(decrypt, VYXC_CRYPT_AES, {}, block));
    // The clear text is 15 bytes after its one byte of padding, yet decryption wants room for the
    // whole block.
    EXPECT_FALSE(run(decrypt, VYXC_CRYPT_AES, key, block, 15));
    EXPECT_FALSE(run(decrypt, VYXC_CRYPT_AES, key, pattern(17)));
    EXPECT_FALSE(run(decrypt, VYXC_CRYPT_AES, key, {}));

    // run() takes its lengths from real buffers, so null pointers with a length and negative sizes
    // need direct calls.
    uint8_t out[64];
    for (auto proc : {encrypt, decrypt}) {
        EXPECT_EQ(proc(1, nullptr, 32, block.data(), 16, out, 64), -1);
        EXPECT_EQ(proc(1, key.data(), 32, nullptr, 16, out, 64), -1);
        EXPECT_EQ(proc(1, key.data(), 32, block.data(), 16, nullptr, 64), -1);
        EXPECT_EQ(proc(1, key.data(), 32, block.data(), -16, out, 64), -1);
        EXPECT_EQ(proc(1, key.data(), 32, block.data(), 16, out, -1), -1);
        EXPECT_EQ(proc(1, key.data(), 32 + (1 << 29), block.data(), 16, out, 64),
                  -1);  // 256 bits, modulo 2^32
    }
}

TEST(Rsa, EncryptsInBlocksThatThePrivateKeyOpens) {
    // A 256-byte RSA block loses 11 bytes to padding and carries 245. So 300 bytes split into 245
    // and 55 and come out as two blocks, 512 bytes; the first block alone opens to 245.
    const Bytes clear = pattern(300);
    const Bytes out = run(encrypt, VYXC_CRYPT_RSA, sim::device_public_key(), clear, 512).value();
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(run(sim::device_decrypt_proc, VYXC_CRYPT_RSA, sim::device_private_key(), out), clear);
    EXPECT_EQ(
        run(sim::device_decrypt_proc, VYXC_CRYPT_RSA, sim::device_private_key(), ByteView(out).first(256))
            .value()
            .size(),
        245u);
    EXPECT_NE(run(encrypt, VYXC_CRYPT_RSA, sim::device_public_key(), clear), out) << "the padding is random";
    EXPECT_FALSE(run(encrypt, VYXC_CRYPT_RSA, sim::device_public_key(), clear, 511));
}

// With exponent 1 the ciphertext is the padded block itself.
TEST(Rsa, PadsAsPkcs1BlockType2) {
    // A key is the modulus and then the exponent, each after its length in four big-endian bytes.
    // The padded block starts with a zero byte, so it is smaller than this modulus and the
    // reduction leaves it unchanged.
    const Bytes key = hex("00000010 FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF 00000001 01");
    const Bytes out = run(encrypt, VYXC_CRYPT_RSA, key, hex("'abc'")).value();
    ASSERT_EQ(out.size(), 16u);
    EXPECT_THAT(to_hex(out), testing::AllOf(testing::StartsWith("0002"), testing::EndsWith("00616263")));
    // The 16 bytes are 00 02, ten of random padding, 00 and the three of the text. Just two zeros
    // means that none is in the padding, where it would end the padding early.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 2);
}

// The last two keys have 12-byte moduli, which leave exactly one byte beside the 11 of padding.
// The text 'x' fits, so it is the value of the modulus that gets them refused.
TEST(Rsa, RefusesBadKeys) {
    for (const char* key : {
             "",
             "00000010 FFFF",                                  // modulus cut short
             "0000000C FFFFFFFFFFFFFFFFFFFFFFFF 00000002 03",  // exponent cut short
             "0000000B FFFFFFFFFFFFFFFFFFFFFF 00000001 03",    // no room beside the padding
             "00000001 FF 00000001 03",                        // not even for the padding
             "0000000C 000000000000000000000000 00000001 03",  // modulus 0
             "0000000C FFFFFFFFFFFFFFFFFFFFFFFE 00000001 03",  // even
         }) {
        EXPECT_FALSE(run(encrypt, VYXC_CRYPT_RSA, hex(key), hex("'x'"))) << key;
    }
}

std::optional<std::string> decode(std::string_view text, size_t capacity = 16) {
    Bytes out(capacity);
    // The decoder returns how many bytes it wrote, or a negative number on failure; the string is
    // built from that many only.
    const int length = vyx_base64_decode(text, out);
    if (length < 0) return std::nullopt;
    return std::string(out.begin(), out.begin() + length);
}

TEST(Base64, MatchesPublishedVectors) {
    // RFC 4648, and the alphabet's last two characters.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
    };
    for (const auto& [clear, text] : cases) {
        std::vector<char> out(text.size() + 1, '?');
        // The encoder needs one char more than the text for the terminating zero, which its result
        // does not count: "Zg==" takes five and returns 4. Even empty input needs that one.
        EXPECT_EQ(vyx_base64_encode(as_bytes(clear), std::span(out).first(text.size())), -1);
        EXPECT_EQ(vyx_base64_encode(as_bytes(clear), out), static_cast<int>(text.size()));
        EXPECT_EQ(out.data(), text);
        // Room for the clear bytes alone is enough; the '=' characters take none.
        EXPECT_EQ(decode(text, clear.size()), clear);
    }
}

TEST(Base64, DecodesOddInput) {
    EXPECT_EQ(decode("Zm9vY"), std::nullopt);
    // A character just past 'z' and a byte above ASCII are both refused, while '!' below is read
    // as if it were 'A'.
    EXPECT_EQ(decode("Zm9{"), std::nullopt);
    EXPECT_EQ(decode("Zm9\xFF"), std::nullopt);
    EXPECT_EQ(decode("Zm9v", 2), std::nullopt);
    EXPECT_EQ(decode("Zm9!"), decode("Zm9A"));
    EXPECT_EQ(decode("Zg==Zg=="), "ff") << "only bytes that were written count";
}

}  // namespace
}  // namespace vyx::test
