#include "client/query/statistics_upload.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "client/query/query_messages.h"
#include "client/query/query_support.h"
#include "client/worker/client_worker.h"
#include "client/worker/directory.h"
#include "kernel/log.h"
#include "kernel/owned.h"
#include "kernel/thread.h"
#include "net/resolver.h"
#include "net/rpc.h"
#include "vyxtp/conn/conn_statistics.h"
#include "wire/pack.h"

namespace vyx {
namespace {

#define VYX_QUOTED2(x) #x
#define VYX_QUOTED(x) VYX_QUOTED2(x)

// The kit's version, as the info servers know it.
constexpr const char* kSdkVersion = VYX_QUOTED(VYX_VERSION);

constexpr std::array<uint8_t, 4> kRecordMark = {0x00, 0x08, 0x00, 0x00};

// The upload in flight.
struct Upload {
    Buffer stored;  // the file, restored; the records point into it
    // Of the records it carries, to write back when no server takes them. Until the file has been parsed,
    // every record of `stored` is.
    std::optional<std::vector<ByteView>> bodies;
    Buffer client_statistics;  // the packed ClientStatistics
    uint32_t msg_id = 0;
    int next_ets = 0;  // where in the current region's list the next attempt starts
    vyx_rpc_ptr exchange;
};

// Touched only by the worker's passes, and by start and stop while no pass can run.
struct Module {
    vyx_serv_ptr serv;  // the upload's own, run at each pass
    std::unique_ptr<RunFlag> running;
    std::optional<Upload> upload;  // after the service: its exchange goes first
    uint32_t uploads = 0;
};

Module& module() {
    return immortal<Module>();
}

// The upload is over; its records wait in the file for the next day.
void write_back(Module& mod) noexcept {
    if (!mod.upload) return;
    if (mod.upload->bodies) {
        vyx_conn_statistics_write_back(*mod.upload->bodies);
    } else {
        // One by one, as this needs no memory.
        ByteReader in(mod.upload->stored);
        while (const auto body = next_statistics_record(in)) vyx_conn_statistics_write_back({&*body, 1});
    }
    mod.upload.reset();
}

int _vyxc_client_statistics_response_proc(vyx_rpc_t* rpc, int ec, ByteView received,
                                          const vyx_sock_addr_t* peer, void* user);

// From the current region's server at `first` on, to the first whose name resolves.
void _vyxc_send_client_statistics(Module& mod, int first) {
    Upload& upload = *mod.upload;
    upload.exchange.reset();
    const vyx_server_list_t list = _vyxc_get_region_ets_list(0);
    const int count = std::clamp(list.count, 0, kMaxServersPerList);
    vyx_sock_addr_t address;
    int k = first;
    for (; k < count; ++k) {
        const vyx_server_entry_t& entry = list.items[k];
        if (vyx_resol_get_addr(address, entry.host_text(), static_cast<uint16_t>(entry.port), kResolveLimitMs,
                               mod.running.get()) == 0) {
            break;
        }
        VYX_LOG(kKindEdk, VYXC_LOG_ERROR, "client statistics, parse ets host name failed");
    }
    if (k >= count) {
        VYX_DEBUG("adk send client statistics failed, find ets addr failed");
        return write_back(mod);
    }
    upload.next_ets = k + 1;

    auto request = make_message<Vyxpets__Adk__ClientUploadStatisticsReq>();
    VYX_SET(request, msg_id, upload.msg_id);
    VYX_SET(request, client_statistics_info, ByteView(upload.client_statistics));
    Buffer packet;
    int result = _vyxc_pack_ets_client_upload_statistics_req(request, packet);
    if (result > 0) {
        upload.exchange = vyx_rpc_request(*mod.serv, address, std::move(packet),
                                          &_vyxc_client_statistics_response_proc, nullptr, result);
    }
    if (!upload.exchange) {
        VYX_DEBUG("adk send client statistics failed, ret = %d", result);
        return write_back(mod);
    }
    VYX_DEBUG("adk send client statistics, msg_id = %d", static_cast<int>(upload.msg_id));
}

// Runs in a pass of the upload's service, so the upload is there.
int _vyxc_client_statistics_response_proc(vyx_rpc_t*, int ec, ByteView received, const vyx_sock_addr_t*,
                                          void*) {
    Module& mod = module();
    if (ec < 0) {
        VYX_DEBUG("recv send client statistics resp failed, ret = %d", ec);
        _vyxc_send_client_statistics(mod, mod.upload->next_ets);
        return 1;
    }
    if (!packet_complete(received)) return 0;
    const auto answer = _vyxc_unpack_ets_client_upload_statistics_resp(received);
    if (!answer) {
        _vyxc_send_client_statistics(mod, mod.upload->next_ets);
        return 1;
    }
    // Any other code counts as delivered: the server has the records, whatever it made of them.
    if (answer->has_err_code && answer->err_code == 1) {
        g_push_client_statistics_forbidden = true;
        VYX_DEBUG("recv send client statistics resp, set g_push_client_statistics_forbidden true");
    }
    VYX_DEBUG("recv send client statistics resp, msg_id = %d", static_cast<int>(answer->msg_id));
    mod.upload.reset();
    return 1;
}

const char* text_of(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

// Reads the day's file and sends it, when the day has come and there is someone to tell.
void start_upload(Module& mod) {
    const ClientInfo info = vyx_conn_statistics_client_info();
    if (!_vyxc_directory_known() || (!info.app_name && !info.username && !info.app_dev_id)) return;
    // Once the file is read it is gone, so its records are the upload's at once: whatever fails from here
    // on gives them back.
    Upload& upload = mod.upload.emplace();
    if (vyx_conn_statistics_read_file(upload.stored) != 0) {
        mod.upload.reset();
        return;
    }
    restore_statistics_bytes(upload.stored);
    if (const auto hook = g_statistics_upload_read_hook.load()) hook();
    StatisticsRecords records = parse_statistics_records(upload.stored);

    std::vector<Vyxpadk__Base__ConnStatistics*> conn_info;
    for (const auto& record : records.decoded) conn_info.push_back(record.get());
    auto statistics = make_message<Vyxpadk__Base__ClientStatistics>();
    VYX_SET(statistics, app_type, info.app_type);
    VYX_SET(statistics, os_platform, info.os_platform);
    VYX_SET(statistics, net_type, info.net_type);
    statistics.app_dev_id = text_field(text_of(info.app_dev_id));
    statistics.username = text_field(text_of(info.username));
    statistics.app_name = text_field(text_of(info.app_name));
    statistics.app_version = text_field(text_of(info.app_version));
    statistics.app_model = text_field(text_of(info.app_model));
    statistics.os_version = text_field(text_of(info.os_version));
    statistics.isp_name = text_field(text_of(info.isp_name));
    statistics.vyx_sdk_ver = text_field(kSdkVersion);
    statistics.n_conn_info = conn_info.size();
    statistics.conn_info = conn_info.data();
    // From here on the upload carries the records that it sends, and the rest wait for the next.
    upload.bodies = std::move(records.bodies);
    vyx_conn_statistics_write_back(records.beyond);
    if (const int length = vyxtp_pack_client_statistics(statistics, upload.client_statistics); length <= 0) {
        VYX_ERROR("adk protobuf write msg ClientStatistics failed, ret = %d", length);
        return write_back(mod);
    }
    upload.msg_id = ++mod.uploads;
    _vyxc_send_client_statistics(mod, 0);
}

}  // namespace

std::atomic<void (*)()> g_statistics_upload_read_hook = nullptr;

void _vyxc_upload_client_statistics() noexcept {
    Module& mod = module();
    if (!mod.serv) return;
    try {
        if (vyx_serv_socket_count(*mod.serv) > 0) vyx_serv_run_pass(*mod.serv, 0);
        if (!mod.upload && !g_push_client_statistics_forbidden) start_upload(mod);
    } catch (...) {
        // Out of memory. An upload that has no exchange to wait for gives its records back at once.
        if (mod.upload && !mod.upload->exchange) write_back(mod);
    }
}

bool vyx_statistics_upload_in_flight() {
    return module().upload.has_value();
}

void vyx_statistics_upload_start() {
    vyx_statistics_upload_stop();
    Module& mod = module();
    mod.serv = vyx_serv_create(/*with_lock=*/false);
    mod.running = std::make_unique<RunFlag>();
    if (!mod.serv) {
        VYX_ERROR("client statistics, create network service failed");
        return;
    }
    _vyxc_client_worker_set_tick_proc(kTickSlotStatisticsUpload, &_vyxc_upload_client_statistics);
}

void vyx_statistics_upload_stop() {
    Module& mod = module();
    // A name being resolved gives up at once, and then no pass runs any more.
    if (mod.running) mod.running->stop();
    _vyxc_client_worker_set_tick_proc(kTickSlotStatisticsUpload, nullptr);
    write_back(mod);
    mod.serv.reset();
}

void restore_statistics_bytes(Buffer& stored) {
    const ByteSpan bytes = stored;
    size_t kept = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == 0x0D && i + 1 < bytes.size() && bytes[i + 1] == 0x0A) continue;
        bytes[kept++] = bytes[i];
    }
    (void)stored.resize(kept);  // shrinking needs no memory
}

std::optional<ByteView> next_statistics_record(ByteReader& in) noexcept {
    ByteReader ahead = in;
    const auto mark = ahead.bytes(kRecordMark.size());
    const auto length = ahead.be32();
    const auto body = length && *length >= 1 ? ahead.bytes(*length) : std::nullopt;
    if (!mark || !std::ranges::equal(*mark, kRecordMark) || !body) return std::nullopt;
    in = ahead;
    return body;
}

StatisticsRecords parse_statistics_records(ByteView restored) {
    StatisticsRecords records;
    ByteReader in(restored);
    size_t count = 0;
    while (const auto body = next_statistics_record(in)) {
        if (++count > kMaxRecordsPerUpload) {
            records.beyond.push_back(*body);
            continue;
        }
        auto record = unpack<Vyxpadk__Base__ConnStatistics>(*body);
        if (!record) {
            VYX_ERROR("adk protobuf read conn statistics info from file failed");
            continue;
        }
        records.decoded.push_back(std::move(record));
        records.bodies.push_back(*body);
    }
    return records;
}

}  // namespace vyx
