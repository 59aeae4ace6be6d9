// Writes valid traffic and files for each fuzz target: fuzz_seeds DIR makes DIR/TARGET/NAME.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/worker/kvr_cache.h"
#include "p2p/message.h"
#include "vyxtp/conn/statistics_file.h"
#include "vyxtp/conn/statistics_record.h"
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
    http_answer_seeds();
    ini_seeds();
    statistics_file_seeds();
    server_answer_seeds();
    p2p_datagram_seeds();
    log_packet_seeds();
    return 0;
}
