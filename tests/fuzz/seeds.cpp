// Writes valid traffic and files for each fuzz target: fuzz_seeds DIR makes DIR/TARGET/NAME.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/worker/kvr_cache.h"
#include "fuzz/session_driver.h"
#include "p2p/message.h"
#include "sim/device_keys.h"
#include "udt/core.h"
#include "vyxtp/conn/statistics_file.h"
#include "vyxtp/conn/statistics_record.h"
#include "vyxtp/session/base64.h"
#include "vyxtp/session/crypt.h"
#include "vyxtp/session/harness.h"
#include "wire/pack.h"

namespace {

using namespace vyx;
using namespace vyx::test;

std::filesystem::path g_root;

void write_seed(const char* target, const std::string& name, ByteView bytes) {
    const auto folder = g_root / target;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void copy_text(std::span<char> field, const char* text) {
    std::snprintf(field.data(), field.size(), "%s", text);
}

void kvr_cache_seeds() {
    for (int count : {1, 3}) {
        auto table = make_region_table(count);
        if (!table) std::exit(1);
        table->current = count - 1;
        for (int i = 0; i < count; ++i) {
            vyx_region_t& region = table->items[i];
            region.code = 0x00010000u + static_cast<uint32_t>(i);
            region.interval_ms = 30'000;
            region.kvr.count = 2;
            for (int k = 0; k < 2; ++k) {
                copy_text(region.kvr.items[k].name, k == 0 ? "kvr-a" : "kvr-b");
                copy_text(region.kvr.items[k].host, "kvr.example");
                region.kvr.items[k].port = 35553;
            }
            region.kvr_in_use = region.kvr.items[0];
            region.dsidx_1st.count = 1;
            copy_text(region.dsidx_1st.items[0].host, "10.0.0.9");
            region.dsidx_1st.items[0].port = 8000;
            region.ets.count = 1;
            copy_text(region.ets.items[0].host, "fe80::1");
            region.ets.items[0].port = 443;
        }
        Buffer image;
        if (!kvr_cache_encode(*table, image)) std::exit(1);
        // The fuzzer takes the records plain.
        kvr_cache_unscramble(ByteSpan(image).subspan(kKvrCacheHeaderSize));
        write_seed("fuzz_kvr_cache", "regions-" + std::to_string(count), image);
    }
}

// The device's side of a session with the kit: its trunk size, the answer to the login, to the stream
// and the rpc that the kit starts, a stream of its own, media, and the end of both streams.
void session_seeds() {
    const Bytes login = join({message(1, 0, prefixed(hex("0A03 08AC02"))), response(1, 1)});
    const Bytes traffic = join({
        login,
        open_result(2),
        message(2, kServiceLive, pattern(1500)),
        notify(2, 300, hex("'state'")),
        response(1, 257, 0, hex("'answer'"), 1),
        open_request(3, kServiceVod),
        message(3, kServiceVod, pattern(40, 1)),
        request(3, 300, hex("'seek'"), 5),
        request(2, 4),
        request(3, 4),
    });
    const Bytes refused = response(1, 1, -3, {}, 0, "bad password");
    const struct {
        const char* name;
        uint8_t chunk;
        const Bytes& bytes;
    } seeds[] = {
        {"login", 0, login}, {"traffic", 0, traffic}, {"traffic-by-7", 7, traffic}, {"refused", 1, refused}};
    for (const auto& seed : seeds) {
        write_seed("fuzz_session", seed.name, join({{seed.chunk}, seed.bytes}));
    }
}

// A whole trunk again, its payload encrypted under the targets' session key.
Bytes encrypted(const Bytes& clear_trunk) {
    const Bytes payload(clear_trunk.begin() + 8, clear_trunk.end());
    Bytes cipher(payload.size() + kAesBlockSize);
    cipher.resize(static_cast<size_t>(vyx_crypt_aes_encrypt(fuzz::kSessionKey, payload, cipher)));
    return trunk(clear_trunk[3], cipher, true);
}

Bytes key_bytes(std::span<const uint8_t> key) {
    return {key.begin(), key.end()};
}

// After the login: what the device sends on the streams that the kit opens and on one of its own.
// Commands are encrypted on an encrypted session; media and trunk commands never are.
std::vector<Bytes> device_traffic(bool encrypt) {
    const auto command = [&](const Bytes& clear) { return encrypt ? encrypted(clear) : clear; };
    return {
        command(open_result(2)),
        message(2, kServiceLive, pattern(1500)),
        command(notify(2, 300, hex("'state'"))),
        command(response(1, 257, 0, hex("'answer'"), 1)),
        command(open_request(3, kServiceVod)),
        message(3, kServiceVod, pattern(40, 1)),
        command(request(3, 300, hex("'seek'"), 5)),
        trunk(0, hex("0001 00008000")),
        command(request(2, 4)),
        command(request(3, 4)),
    };
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

void session_encrypted_seeds() {
    const Bytes key = response(1, 7, 0, bytes(1, key_bytes(sim::device_public_key())));
    const Bytes login = join({key, message(1, 0, prefixed(hex("0A03 08AC02"))), response(1, 1)});
    const Bytes traffic = join({login, joined(device_traffic(true))});
    write_seed("fuzz_session_encrypted", "key", join({{0}, key}));
    write_seed("fuzz_session_encrypted", "traffic", join({{0}, traffic}));
    write_seed("fuzz_session_encrypted", "traffic-by-5", join({{5}, traffic}));
}

// Each trunk in a relay packet, and the relay's message that the session's time is up.
Bytes relayed(const Bytes& trunk_bytes) {
    return join({hex("01 09 01 00"), big_endian(4 + trunk_bytes.size(), 4),
                 big_endian(fuzz::kRelaySession, 4), trunk_bytes});
}

Bytes relay_push(uint32_t session) {
    const Bytes body = join({number(1, 9), number(2, session), number(3, 1)});
    return join({hex("01 04 05 03"), big_endian(body.size(), 4), body});
}

void session_relayed_seeds() {
    std::vector<Bytes> trunks = {message(1, 0, prefixed(hex("0A03 08AC02"))), response(1, 1)};
    for (Bytes& part : device_traffic(false)) trunks.push_back(std::move(part));
    Bytes traffic;
    for (const Bytes& part : trunks) {
        const Bytes packet = relayed(part);
        traffic.insert(traffic.end(), packet.begin(), packet.end());
    }
    write_seed("fuzz_session_relayed", "traffic", join({{0}, traffic}));
    write_seed("fuzz_session_relayed", "traffic-by-11", join({{11}, traffic}));
    write_seed("fuzz_session_relayed", "time-up",
               join({{0}, relayed(response(1, 1)), relay_push(0x1234), relay_push(fuzz::kRelaySession)}));
}

// The peer's side of a login to the kit, and then streams of its own and answers to the kit's.
void session_accepting_seeds() {
    const Bytes trunk_size = trunk(0, hex("0001 00008000"));
    const Bytes plain =
        join({trunk_size,
              request(1, 1, join({text(1, "admin"), text(2, "secret"), text(3, "10.0.0.3"), number(4, 5)}))});
    const auto base64 = [](std::string_view clear) {
        char text[64];
        vyx_base64_encode(ByteView(reinterpret_cast<const uint8_t*>(clear.data()), clear.size() + 1), text);
        return std::string(text);
    };
    const Bytes encrypted_login =
        join({trunk_size, request(1, 7),
              request(1, 1,
                      join({text(1, base64("admin")), text(2, base64("secret")), number(4, 5), number(5, 1),
                            bytes(7, key_bytes(fuzz::kSessionKey))}))});
    for (const bool encrypt : {false, true}) {
        const auto command = [&](const Bytes& clear) { return encrypt ? encrypted(clear) : clear; };
        const Bytes traffic = join({
            encrypt ? encrypted_login : plain,
            command(open_request(2, kServiceLive)),
            message(2, kServiceLive, pattern(700)),
            command(request(2, 300, hex("'ptz'"), 3)),
            command(notify(2, 301, hex("'note'"))),
            command(open_result(3)),
            command(response(1, 257, 0, hex("'answer'"), 1)),
            command(request(2, 4)),
        });
        const uint8_t mode = encrypt ? 1 : 0;
        const std::string name = encrypt ? "encrypted" : "plain";
        write_seed("fuzz_session_accepting", name + "-login",
                   join({{mode, 0}, encrypt ? encrypted_login : plain}));
        write_seed("fuzz_session_accepting", name + "-traffic", join({{mode, 0}, traffic}));
        write_seed("fuzz_session_accepting", name + "-traffic-by-9", join({{mode, 9}, traffic}));
    }
}

// Reliable-UDP datagrams as they are on the wire: the prefix, an empty tag, the header and the payload,
// all words big-endian.
Bytes udt_datagram(uint32_t word0, uint32_t word1, uint32_t dest, const Bytes& payload) {
    return join({hex("0100 02FF 0000 0000 00000000"), big_endian(word0, 4), big_endian(word1, 4),
                 big_endian(0, 4), big_endian(dest, 4), payload});
}

Bytes udt_control(int type, uint32_t word1, uint32_t dest, std::initializer_list<uint32_t> words = {}) {
    Bytes payload;
    for (uint32_t word : words) {
        const Bytes bytes = big_endian(word, 4);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
    }
    return udt_datagram(0x80000000u | static_cast<uint32_t>(type) << 16, word1, dest, payload);
}

Bytes udt_handshake(uint32_t dest, int32_t request, int32_t isn, uint32_t cookie, bool bbr = false) {
    constexpr uint32_t kPeer = 77;
    return udt_control(0, 0, dest,
                       {bbr ? 0x164u : 100u, 1, static_cast<uint32_t>(isn), 1500, 8192,
                        static_cast<uint32_t>(request), kPeer, cookie, 0x0100007F, 0, 0, 0});
}

// [clock step in ms][BE16 length][datagram]
Bytes udt_record(uint8_t step, const Bytes& datagram) {
    return join({{step}, big_endian(datagram.size(), 2), datagram});
}

// The peer's traffic on a connection with ISN 1000 both ways: data with a gap that it fills, an ACK and
// a NAK of what the engine sent, the ACK's ACK, a keep-alive, silence, and a drop request for data
// that never came, which a stream cannot take.
Bytes udt_connected_traffic(uint32_t own) {
    const auto data = [&](uint32_t seq, uint32_t message) {
        return udt_datagram(seq, 0xC0000000u | message, own, pattern(1000, seq));
    };
    return join({
        udt_record(1, data(1000, 1)),
        udt_record(1, data(1001, 2)),
        udt_record(1, data(1003, 4)),
        udt_record(5, data(1002, 3)),
        udt_record(10, udt_control(2, 1, own, {1004, 10000, 5000, 8192, 1000, 10000})),
        udt_record(1, udt_control(3, 0, own, {0x80000000u | 1004, 1006})),
        udt_record(1, udt_control(6, 1, own)),
        udt_record(20, udt_control(1, 0, own)),
        udt_record(200, udt_control(2, 2, own, {1008, 10000, 5000, 8192, 1000, 10000})),
        udt_record(1, data(1004, 5)),
        udt_record(1, udt_control(7, 7, own, {1006, 1006})),
    });
}

void udt_seeds() {
    constexpr uint32_t kOwn = 0x00ABCDEF;
    // The listener's cookie for the peer at 127.0.0.1:9000 in the first minute.
    unsigned char digest[16];
    VYX_UDT::CMD5::compute("127.0.0.1:9000:0", digest);
    const uint32_t cookie =
        digest[0] | digest[1] << 8 | digest[2] << 16 | static_cast<uint32_t>(digest[3]) << 24;
    for (const uint8_t bbr : {uint8_t{0}, uint8_t{4}}) {
        const std::string offer = bbr ? "-bbr" : "";
        write_seed("fuzz_udt", "listening" + offer,
                   join({{bbr},
                         udt_record(1, udt_handshake(0, 1, 5000, 0, bbr)),
                         udt_record(1, udt_handshake(0, -1, 5000, cookie, bbr)),
                         udt_record(1, udt_handshake(0, -1, 5000, cookie + 1, bbr)),
                         udt_record(1, udt_control(1, 0, 0))}));
        write_seed("fuzz_udt", "connecting" + offer,
                   join({{static_cast<uint8_t>(1 | bbr)},
                         udt_record(1, udt_handshake(kOwn, 1, 1000, 0x1234, bbr)),
                         udt_record(1, udt_handshake(kOwn, -1, 1000, 0x1234, bbr)),
                         udt_connected_traffic(kOwn)}));
        write_seed("fuzz_udt", "connected" + offer,
                   join({{static_cast<uint8_t>(2 | bbr)}, udt_connected_traffic(kOwn)}));
        write_seed("fuzz_udt", "shut-down" + offer,
                   join({{static_cast<uint8_t>(2 | bbr)},
                         udt_record(1, udt_control(5, 0, kOwn)),
                         udt_record(100, udt_control(1, 0, kOwn))}));
    }
}

// [version][service][type][method][BE32 length], then the body.
Bytes packet(const char* kind, const Bytes& body) {
    return join({hex(kind), big_endian(body.size(), 4), body});
}

Bytes search_answer() {
    const Bytes device = join({text(1, "door"), number(2, 1), number(3, 2), number(4, 4), number(5, 2),
                               text(6, "props"), text(7, "VYX-000010-ABCDE")});
    return packet("01 07 01 02",
                  join({text(1, "VYX-000010-ABCDE"), bytes(2, device), number(3, 51000), number(4, 1)}));
}

void lan_search_seeds() {
    const Bytes entry = join({text(1, "kvr-a"), text(2, "kvr.example"), number(3, 35553)});
    const struct {
        const char* name;
        Bytes datagram;
    } seeds[] = {
        {"search", search_answer()},
        {"search-bare", packet("01 07 01 02", text(1, "VYX-000010-ABCDE"))},
        {"set", packet("01 07 04 02", number(1, 0))},
        {"get", packet("01 07 05 02", join({number(1, 0), bytes(2, entry), bytes(2, entry), number(3, 1)}))},
        {"get-refused", packet("01 07 05 02", number(1, 1))},
    };
    for (const auto& seed : seeds) {
        for (const uint8_t who : {uint8_t{0}, uint8_t{2}}) {
            write_seed("fuzz_lan_search", seed.name + std::string(who ? "-v6" : ""),
                       join({{who}, seed.datagram}));
        }
    }
}

void trans_port_seeds() {
    const auto punch = p2p_write_request(0x01020304u, p2p_eid("VYX-000010-ABCDE"), 1);
    const Bytes eid = text(1, "VYX-000010-ABCDE");
    const struct {
        const char* name;
        Bytes datagram;
    } seeds[] = {
        {"dsidx", packet("01 03 01 02", number(1, 0x10001))},
        {"dms", packet("01 02 20 02", number(1, 0x10001))},
        {"mts-public-addr", packet("01 04 01 02", number(1, 0x10001))},
        {"mts-connect", packet("01 04 02 02", number(1, 0x10001))},
        {"mts-push-session", packet("01 04 03 03", number(1, 0x10001))},
        {"mts-push-msg", packet("01 04 05 03", join({number(1, 9), number(2, 7), number(3, 1)}))},
        {"lan-search", search_answer()},
        {"connect-test", packet("01 07 03 01", join({eid, number(2, 7)}))},
        {"connect-test-result", packet("01 07 03 02", join({eid, number(2, 7)}))},
        {"hole-punching", Bytes(punch.begin(), punch.end())},
    };
    for (const auto& seed : seeds) {
        write_seed("fuzz_trans_port", seed.name, join({{0}, seed.datagram}));
    }
    write_seed("fuzz_trans_port", "connect-test-v6", join({{1}, seeds[7].datagram}));
    write_seed("fuzz_trans_port", "dsidx-elsewhere", join({{8}, seeds[0].datagram}));
}

// [service and what][stream][message]: for each of live, playback, the second playback, download and
// two-way audio its messages, the start's answer and the end; and the device's own command.
void services_seeds() {
    const Bytes metadata = prefixed(
        bytes(1, join({number(1, 96), number(2, 1920), number(3, 1080), number(4, 25), number(5, 1),
                       number(6, 1), number(7, 8000), number(8, 16), number(9, 0), text(10, "user")})));
    const Bytes video =
        join({prefixed(bytes(2, join({number(1, 1), number(2, 100), number(3, 1234)}))), pattern(100)});
    const Bytes audio = join({prefixed(bytes(3, join({number(1, 40), number(2, 1240)}))), pattern(40, 1)});
    const Bytes package =
        join({prefixed(join({number(1, 1), number(2, 50), number(3, 1000), number(4, 0)})), pattern(50)});
    const Bytes chat = join({prefixed(join({number(1, 32), number(2, 5)})), pattern(32, 2)});
    const auto seed = [](const std::string& name, int service, int what, const Bytes& message) {
        write_seed("fuzz_services", name, join({{static_cast<uint8_t>(what * 6 + service), 2}, message}));
    };
    const char* const names[] = {"live", "vod", "vod2"};
    for (int service = 0; service < 3; ++service) {
        const std::string name = names[service];
        seed(name + "-metadata", service, 0, metadata);
        seed(name + "-video", service, 0, video);
        seed(name + "-audio", service, 0, audio);
        seed(name + "-started", service, 1, number(1, 0));
        seed(name + "-refused", service, 1, number(1, -5));
        seed(name + "-stopped", service, 2, {});
    }
    seed("down-package", 3, 0, package);
    seed("down-started", 3, 1, number(1, 0));
    seed("down-stopped", 3, 2, {});
    seed("chat-audio", 4, 0, chat);
    seed("chat-started", 4, 1,
         join({number(1, 0), number(2, 1), number(3, 1), number(4, 8000), number(5, 16)}));
    seed("chat-stopped", 4, 2, {});
    seed("command", 5, 0, join({hex("0401"), hex("'door open'")}));
    seed("command-request", 5, 1, join({hex("0402"), pattern(20)}));
}

void text_seed(const char* target, const char* name, std::string_view text) {
    write_seed(target, name, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void http_answer_seeds() {
    text_seed("fuzz_http_answer", "ok",
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    text_seed("fuzz_http_answer", "refused", "HTTP/1.0 403 Forbidden\r\n\r\n");
    text_seed("fuzz_http_answer", "url", "http://[fe80::1]:8080/upload/statistics");
}

void ini_seeds() {
    text_seed("fuzz_ini", "kit",
              "; the kit's keys\n[core]\nudt_mss = 1400\nconn_worker_thread_conn_num=64\r\n\n"
              "[adk]\ntrans_port=51000\nudt_recv_buf=8192000\nudt_send_buf=8192000\n"
              "kvr_addr = kvr.example\n# a peer\nlog_serv_peer=10.0.0.2:9000\n");
}

// Two records, appended as a closing connection appends them, with the newlines that the stored form
// doubles.
void statistics_file_seeds() {
    const std::string path = (g_root / "client_statistics").string();
    for (int i = 0; i < 2; ++i) {
        vyx_conn_statistics_t record;
        record.conn_id = 10 + i;
        record.serial = 0x0A0A0A0Au;
        record.date_time = 1'700'000'000u;
        record.connected_time = 120;
        record.connected_type = 2;
        copy_text(record.edk_eid, "VYX-000010-ABCDE");
        copy_text(record.adk_p2p.ip, "192.168.10.10");
        record.adk_p2p.port = 0x0A0A;
        const StatisticsReport report(record, 500, 0);
        Buffer body;
        if (const int ec = vyxtp_pack_conn_statistics(report.message(), body); ec < 0) {
            std::fprintf(stderr, "pack %d\n", ec);
            std::exit(1);
        }
        statistics_file_append(path, body);
    }
    const auto stored = statistics_file_take(path);
    if (!stored) std::exit(1);
    write_seed("fuzz_statistics_file", "two-records", *stored);
}

// For each kind of answer: an empty message, and one whose first field, the request's id, is set.
void server_answer_seeds() {
    for (uint8_t kind = 0; kind < 7; ++kind) {
        write_seed("fuzz_server_answers", "empty-" + std::to_string(kind), Bytes{kind});
        write_seed("fuzz_server_answers", "id-" + std::to_string(kind), join({{kind}, number(1, 0x10001)}));
    }
}

void p2p_datagram_seeds() {
    const auto request = p2p_write_request(0x01020304u, p2p_eid("VYX-000010-ABCDE"), 1);
    write_seed("fuzz_p2p_datagram", "request", request);
    // An older peer's, without the role byte.
    write_seed("fuzz_p2p_datagram", "short-request", ByteView(request).first(kP2pMinMessageSize));
}

// A tool's registrations: [01 07 02 method][BE32 length], then the message with its register field.
void log_packet_seeds() {
    const Bytes with_level = bytes(1, number(1, 2));
    const Bytes without = bytes(1, {});
    write_seed("fuzz_log_packet", "register-info",
               join({hex("01 07 02 01"), big_endian(with_level.size(), 4), with_level}));
    write_seed("fuzz_log_packet", "register-all",
               join({hex("01 07 02 00"), big_endian(without.size(), 4), without}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    g_root = argv[1];
    kvr_cache_seeds();
    session_seeds();
    session_encrypted_seeds();
    session_relayed_seeds();
    session_accepting_seeds();
    udt_seeds();
    lan_search_seeds();
    trans_port_seeds();
    services_seeds();
    http_answer_seeds();
    ini_seeds();
    statistics_file_seeds();
    server_answer_seeds();
    p2p_datagram_seeds();
    log_packet_seeds();
    return 0;
}
