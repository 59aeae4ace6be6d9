/*
 * Checks how one end of a session logs in, by feeding a scripted session raw bytes and comparing
 * the bytes it sends, the events it reports and the state it ends in. The helpers at the top build
 * encrypted logins with the library's own cipher functions, so a test can damage one field and
 * leave the rest valid. Later tests go through tables of bad answers, bad requests and mismatched
 * settings, with a new session for each row. The last ones cover what is held back until login
 * succeeds, how a goodbye ends a session, and keys too long to start one.
 */
#include <algorithm>

#include "sim/device_keys.h"
#include "vyxtp/session/base64.h"
#include "vyxtp/session/crypt.h"
#include "vyxtp/session/harness.h"

namespace vyx::test {
namespace {

Bytes public_key() {
    return {sim::device_public_key().begin(), sim::device_public_key().end()};
}

// The output starts 256 bytes longer than the input to leave room for padding. The cipher fills it
// before resize cuts it to the returned length, which is used unchecked, so callers must pass
// input that the cipher accepts.
Bytes run(int (*cipher)(ByteView, ByteView, ByteSpan), const Bytes& key, const Bytes& in) {
    Bytes out(in.size() + 256);
    out.resize(cipher(key, in, out));
    return out;
}

Bytes rsa(const Bytes& clear) {
    return run(vyx_crypt_rsa_pub_encrypt, public_key(), clear);
}

// The encoder has to end its text with a zero, because the string is built from the bare array.
// The array bounds the input: 256 bytes become 344 characters plus the terminator, and 765 bytes
// are the most that fit.
std::string base64(const Bytes& bytes) {
    char text[1024];
    vyx_base64_encode(bytes, text);
    return text;
}

// The user and the key go in exactly as given, so a caller can pass broken ones; a valid call
// passes base64 of an RSA ciphertext as the user and a raw RSA ciphertext as the key. The password
// is always a good one.
Bytes encrypted_login(const std::string& user, const Bytes& aes_key) {
    return request(
        1, 1,
        join({text(1, user), text(2, base64(rsa(hex("'secret' 00")))), number(5, 1), bytes(7, aes_key)}));
}

// Takes a finished clear trunk and wraps its payload again. The first 8 bytes are the header,
// whose bytes 2 and 3 hold the trunk type, so index 3 is the low byte of it. The header is built
// anew because encryption may change the length.
Bytes encrypted(const Bytes& clear_trunk, const Bytes& key) {
    const Bytes payload(clear_trunk.begin() + 8, clear_trunk.end());
    return trunk(clear_trunk[3], run(vyx_crypt_aes_encrypt, key, payload), true);
}

TEST(Login, PlainRequestAndAnswerMatchHandWrittenBytes) {
    // The lengths nest: 0x31 is 49 bytes for the whole trunk, made of an 8-byte header, 4 + 4
    // bytes of message head and 4 + 29 bytes of body. The head's 0x21 is that last 33. The 5 given
    // to connect travels as 2005 and shows up in the device's login event.
    const Bytes login =
        hex("01 08 0001 00 000031  00000004 0800 1021  0000001D 121B 0801 1000"
            "1A15 0A05 'admin' 1206 'secret' 1A00 2005 2800");
    Scripted client(Start::kIdle);
    ASSERT_EQ(vyx_vyxtp_connect(client.ctx(), "admin", "secret", 5), 0);
    EXPECT_EQ(client.sent(), to_hex(login));

    const Bytes answer =
        hex("01 08 0001 00 00003C  00000004 0800 102C  00000028 1A26 0801 1000 1800 2200"
            "2A1C 221A 0A04 'door' 1001 1802 2003 2804 3205 'props' 3A03 'eid'");
    SessionConfig config = Endpoint::config();
    // With this set, the device reports a peer event ahead of the verify event. The logins further
    // down, made without it, begin with verify.
    config.relayed = true;
    Scripted device(Start::kAccepting, config);
    device.has_description = true;
    ASSERT_EQ(device.feed(login), 0);
    EXPECT_EQ(device.sent(), to_hex(answer));
    EXPECT_EQ(device.events, (Events{"peer ''", "verify admin secret", "login 0 '' 5"}));

    // The client gets the same literal bytes that the device was just held to, so both ends are
    // tied to one fixed format and not merely to each other.
    ASSERT_EQ(client.feed(answer), 0);
    EXPECT_EQ(client.events, (Events{"login 0 '' 0", "device eid door 1 2 3 4 props"}));
    EXPECT_EQ(client.state(), SessionState::kConnected);
}

TEST(Login, EncryptedRequestCarriesAFreshKeyUnderTheDevicesKey) {
    // This "cipher" shows what it was given.
    SessionConfig config = Endpoint::config(kEncryptRsaAes);
    // The input is copied through, so what would be ciphertext can be read in the login below. The
    // checks are EXPECT because ASSERT returns without a value, which a function returning int
    // can't do.
    config.encrypt = [](int type, const uint8_t* key, int key_len, const uint8_t* in, int in_len,
                        uint8_t* out, int) {
        EXPECT_EQ(type, VYXC_CRYPT_RSA);
        EXPECT_EQ(as_text(ByteView(key, key_len)), "KEY");
        std::copy_n(in, in_len, out);
        return in_len;
    };
    std::vector<Bytes> keys;
    for (int round = 0; round < 2; ++round) {
        Scripted s(Start::kIdle, config);
        ASSERT_EQ(vyx_vyxtp_connect(s.ctx(), "admin", "secret", 5), 0);
        // Only a request for the key goes out at first; the user and password wait until the
        // device has answered with it.
        EXPECT_EQ(s.sent(),
                  to_hex(hex("01 08 0001 00 00001E  00000004 0800 100E  0000000A 1208 0807 1000 1A02 0800")));
        ASSERT_EQ(s.feed(response(1, 7, 0, text(1, "KEY"))), 0);
        const Bytes login = s.socket.take_output();
        // The session key is the last field of the login, so its 32 bytes are the last 32 of the
        // trunk.
        keys.emplace_back(login.end() - 32, login.end());
        const Bytes param = join(
            {text(1, "YWRtaW4A"), text(2, "c2VjcmV0AA=="), hex("1A00 2005 2801"), bytes(7, keys.back())});
        EXPECT_EQ(to_hex(login), to_hex(request(1, 1, param)));
    }
    // The comparison inside the loop takes its key from the login itself and would accept a
    // constant one. Only two rounds side by side show that the key changes.
    EXPECT_NE(keys[0], keys[1]);
}

TEST(Login, AfterAnEncryptedOneOnlyMediaAndTrunkCommandsAreClear) {
    const Bytes key = pattern(32);
    Scripted s(Start::kAccepting, Endpoint::config(kEncryptRsaAes));
    ASSERT_EQ(s.feed(request(1, 7)), 0);
    EXPECT_EQ(s.sent(), to_hex(response(1, 7, 0, bytes(1, public_key()))));
    // This user lacks its terminator.
    ASSERT_EQ(s.feed(encrypted_login(base64(rsa(hex("'admin'"))), rsa(key))), 0);
    EXPECT_EQ(s.take_events(), (Events{"verify admin secret", "login 0 '' 0"}));
    // The answer to the encrypted login is itself still clear. Encryption starts with the trunks
    // after it.
    EXPECT_EQ(s.sent(), to_hex(response(1, 1, 0, join({text(1, ""), number(2, 0xFFFFFFFF)}))));

    // Opening a stream is encrypted for every service, in both directions. Only the data differs:
    // services 1 to 5 send it clear, and 6 sends it encrypted.
    for (uint16_t service = 1; service <= 6; ++service) {
        const uint16_t stream = service + 1;
        ASSERT_EQ(s.feed(encrypted(open_request(stream, service), key)), 0);
        EXPECT_EQ(s.sent(), to_hex(encrypted(open_result(stream), key)));
        ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {stream, service, hex("'data'")}), 0);
        const Bytes clear = message(stream, service, hex("'data'"));
        EXPECT_EQ(s.sent(), to_hex(service <= 5 ? clear : encrypted(clear, key)));
    }
    ASSERT_EQ(vyx_vyxtp_send_set_max_trunk_size(s.ctx()), 0);
    EXPECT_EQ(s.sent(), to_hex(trunk(0, hex("0001 00008000"))));

    // Fifteen bytes are one short of an AES block. The session can still say goodbye after this
    // failure, and disconnect writes it to the socket without another pass.
    EXPECT_EQ(s.feed(trunk(2, Bytes(15), true)), VYXC_ERR_PARSE_DATA);
    vyx_vyxtp_disconnect(s.ctx(), -11);
    EXPECT_EQ(to_hex(s.socket.output), to_hex(encrypted(notify(1, 2, number(1, -11)), key)));
}

TEST(Login, EveryAnswerIsReportedExactlyOnce) {
    const struct {
        Bytes answer;
        const char* event;
        SessionState state;
    } cases[] = {
        {response(1, 1), "login 0 '' 0", SessionState::kConnected},
        {response(1, 1, -10, {}, 0, "no"), "login -10 'no' 0", SessionState::kRefused},
        {response(1, 1, -10, hex("0A"), 0, "no"), "login -10 'no' 0", SessionState::kRefused},
        {response(1, 1, 0, hex("0A")), "login -9 'connect failed' 0", SessionState::kRefused},
        {message(1, 0, prefixed(hex("1A04 0801 1805"))), "login 5 '' 0", SessionState::kRefused},  // no text
    };
    // The lone 0A opens a field whose length is missing. Beside a refusal it changes nothing, but
    // with result 0 it turns the login into a failure with the session's own code, -9. A positive
    // result, such as the 5 in the last row, is a refusal too.
    for (const auto& c : cases) {
        Scripted s(Start::kConnecting);
        EXPECT_EQ(s.feed(c.answer), c.state == SessionState::kConnected ? 0 : -1);
        EXPECT_EQ(s.events, Events{c.event});
        EXPECT_EQ(s.state(), c.state);
    }
}

TEST(Login, TextsThatTheDescriptionLeavesOutAreEmpty) {
    const struct {
        Bytes description;
        const char* event;
    } cases[] = {
        {number(2, 7), "device   7 0 0 0 "},
        {join({text(1, "door"), number(3, 2)}), "device  door 0 2 0 0 "},
        {join({text(6, "props"), text(7, "eid")}), "device eid  0 0 0 0 props"},
    };
    // The event prints field 7 first and then 1 to 6, so a missing text shows as two spaces in a
    // row and a missing number as 0.
    for (const auto& c : cases) {
        Scripted s(Start::kConnecting);
        ASSERT_EQ(s.feed(response(1, 1, 0, bytes(4, c.description))), 0);
        EXPECT_EQ(s.events, (Events{"login 0 '' 0", c.event}));
    }
}

TEST(Login, BadInputEndsItUnansweredAndUnreported) {
    const std::string user = base64(rsa(hex("'admin' 00")));
    // Each row should fail for its own reason only. The overlong key starts with a good one and is
    // padded to 4097 bytes in all; "admin" has 5 characters, which is no multiple of 4, while
    // "AAAA" decodes but gives just 3 bytes.
    const struct {
        const char* what;
        Start start;
        Bytes input;
    } cases[] = {
        {"no key", Start::kConnecting, response(1, 7)},
        {"key too long", Start::kConnecting,
         response(1, 7, 0, bytes(1, join({public_key(), Bytes(4097 - public_key().size())})))},
        {"key malformed", Start::kConnecting, response(1, 7, 0, hex("0A"))},
        {"modulus too short", Start::kConnecting,
         response(1, 7, 0, bytes(1, hex("00000001 FF 00000001 03")))},
        {"goodbye", Start::kConnecting, notify(1, 2, {})},
        {"a login", Start::kConnecting, plain_login()},
        {"an answer", Start::kAccepting, response(1, 1)},
        {"key request malformed", Start::kAccepting, request(1, 7, hex("08"))},
        {"no parameter", Start::kAccepting, request(1, 1)},
        {"parameter malformed", Start::kAccepting, request(1, 1, hex("0A"))},
        {"no password", Start::kAccepting, request(1, 1, text(1, "admin"))},
        {"not base64", Start::kAccepting, encrypted_login("admin", rsa(pattern(32)))},
        {"not a ciphertext", Start::kAccepting, encrypted_login("AAAA", rsa(pattern(32)))},
        {"no session key", Start::kAccepting, encrypted_login(user, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the session and so destroyed after it, when the session has already
        // given back its memory.
        LeakCheck leaks;
        Scripted s(c.start, Endpoint::config(kEncryptRsaAes));
        const SessionState before = s.state();
        EXPECT_EQ(s.feed(c.input), -1);
        EXPECT_EQ(s.sent(), "");
        EXPECT_EQ(s.events, Events{});
        EXPECT_EQ(s.state(), before);
    }
}

TEST(Login, OnlyTheAnswersThatWereAskedForAreTaken) {
    const Bytes key = response(1, 7, 0, bytes(1, public_key()));
    Scripted plain(Start::kConnecting);
    EXPECT_EQ(plain.feed(key), -1);
    EXPECT_EQ(plain.sent(), "");

    // The same bytes succeed once and then fail: a key is taken only while one is awaited.
    Scripted repeated(Start::kConnecting, Endpoint::config(kEncryptRsaAes));
    EXPECT_EQ(repeated.feed(key), 0);
    EXPECT_EQ(repeated.feed(key), -1);

    // The key has not come yet, so no login has been sent that this could answer. Taking it would
    // report a success that nobody granted.
    Scripted early(Start::kConnecting, Endpoint::config(kEncryptRsaAes));
    EXPECT_EQ(early.feed(response(1, 1)), -1);
    EXPECT_EQ(early.events, Events{});
}

TEST(Login, FailsWithoutAProcOrWithOneThatOverstatesItsOutput) {
    // Claims one byte more than the buffer holds. A session that believed it would read past the
    // end.
    const vyxc_crypt_proc_t liar = [](int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int out_cap) {
        return out_cap + 1;
    };
    for (vyxc_crypt_proc_t proc : {vyxc_crypt_proc_t{}, liar}) {
        SessionConfig config = Endpoint::config(kEncryptRsaAes);
        config.encrypt = config.decrypt = proc;
        EXPECT_EQ(Scripted(Start::kConnecting, config).feed(response(1, 7, 0, bytes(1, public_key()))), -1);
        EXPECT_EQ(Scripted(Start::kAccepting, config).feed(encrypted_login("AAAA", Bytes(256))), -1);
    }
}

TEST(Login, AnotherEncryptTypeIsRefused) {
    const auto login = [](int type, size_t key_size) {
        return request(1, 1, join({text(1, "u"), text(2, "p"), number(5, type), bytes(7, Bytes(key_size))}));
    };
    // The first two rows differ in type, the third agrees on type 1 but brings a 257-byte key, and
    // the fourth agrees on a type that is not supported at all.
    const std::pair<int, Bytes> cases[] = {
        {0, login(1, 0)}, {1, plain_login()}, {1, login(1, 257)}, {2, login(2, 0)}};
    for (const auto& [own_type, input] : cases) {
        Scripted s(Start::kAccepting, Endpoint::config(own_type));
        // Unlike malformed input, a mismatch is answered, so feed returns 0 and the client learns
        // the reason.
        EXPECT_EQ(s.feed(input), 0);
        EXPECT_EQ(s.events, Events{"login -38 'different encrypt type' 0"});
        EXPECT_EQ(s.state(), SessionState::kRefused);
        EXPECT_THAT(s.sent(),
                    testing::HasSubstr(to_hex(join({number(3, -38), text(4, "different encrypt type")}))));
    }
    Scripted s(Start::kIdle, Endpoint::config(2));
    EXPECT_EQ(vyx_vyxtp_connect(s.ctx(), "u", "p", 0), VYXC_ERR_ENCRYPT_TYPE);
    EXPECT_EQ(s.sent(), "");
}

TEST(Login, NothingReachesTheServicesBeforeItOrAfterARefusal) {
    const Bytes attempts = join({open_request(2, 1), message(2, 1, hex("'x'")), notify(1, 300, {}),
                                 request(1, 300, {}, 1), response(2, 4)});
    Scripted s(Start::kAccepting);
    EXPECT_EQ(s.feed(attempts), 0);
    EXPECT_EQ(s.sent(), "");
    s.verdict = VYXC_ERR_USER_VERIFY;
    // The attempts follow the refused login in the same input, so they are met after the refusal
    // without a pass in between.
    EXPECT_EQ(s.feed(join({plain_login(), attempts})), 0);
    // From here a login would be accepted if it were judged at all. The single verify event below
    // shows that it is not.
    s.verdict = 0;
    EXPECT_EQ(s.feed(plain_login()), -1) << "there is no second try";
    EXPECT_EQ(s.events, (Events{"verify admin secret", "login -10 'user verify failed' 0"}));
}

TEST(Login, NothingIsQueuedBeforeIt) {
    Scripted s(Start::kConnecting, Endpoint::config(kEncryptRsaAes));
    Ref<vyx_vyxtp_rpc_wait_t> wait;
    EXPECT_EQ(vyx_vyxtp_open_stream(s.ctx(), 1, {}), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyx_vyxtp_send_notify(s.ctx(), kSystemStream, 300, {}), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyx_vyxtp_send_user_rpc(s.ctx(), 300, {}, 1000, wait), VYXC_ERR_NOT_READY);
    // A pass after the refused calls sends nothing, so none of them was kept for later.
    EXPECT_EQ(s.pass(), 0);
    EXPECT_EQ(s.sent(), "");
}

TEST(Goodbye, PassesOnOnlyTheRelaysLimitAndIsNotReturned) {
    const std::pair<Bytes, const char*> cases[] = {
        {number(1, -35), "goodbye -35"}, {number(1, -11), "goodbye 0"}, {{}, "goodbye 0"}};
    // Code -35 comes through unchanged, while -11 and a goodbye without a code are both reported
    // as 0. The session is idle afterwards, which is why the disconnect writes no goodbye of its
    // own.
    for (const auto& [param, event] : cases) {
        Scripted s(Start::kConnected);
        EXPECT_EQ(s.feed(notify(1, 2, param)), -1);
        EXPECT_EQ(s.events, Events{event});
        EXPECT_EQ(s.state(), SessionState::kIdle);
        vyx_vyxtp_disconnect(s.ctx(), 0);
        EXPECT_EQ(to_hex(s.socket.output), "");
    }
}

TEST(Session, IsNotMadeWithAnOverlongKey) {
    const Bytes key(16385);
    // Either key alone is enough to prevent the session, so each is set in turn while the other
    // keeps its usual value.
    for (auto field : {&SessionConfig::private_key, &SessionConfig::public_key}) {
        SessionConfig config = Endpoint::config();
        config.*field = key;
        EXPECT_EQ(Scripted(Start::kIdle, config).session, nullptr);
    }
}

}  // namespace
}  // namespace vyx::test
