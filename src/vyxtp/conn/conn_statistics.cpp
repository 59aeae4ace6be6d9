#include "vyxtp/conn/conn_statistics.h"

#include <algorithm>
#include <ctime>
#include <new>
#include <vector>

#include "kernel/clock.h"
#include "kernel/log.h"
#include "kernel/thread.h"
#include "vyxtp/conn/statistics_file.h"
#include "vyxtp/conn/statistics_record.h"
#include "wire/pack.h"

namespace vyx {

constinit std::atomic<bool> g_push_client_statistics_forbidden = false;

namespace {

// The info servers get one upload a day.
constexpr uint64_t kReadIntervalMs = 86'400'000;

// What there is between init and uninit.
struct Statistics {
    std::string path;
    uint64_t last_read_time = 0;
    ClientInfo client_info;
    std::vector<vyx_conn_statistics_t> records;  // the open ones
};

struct Module {
    // Also guards the file. Nothing is logged under it, because a log line may run the application's code.
    vyx_mutex_t lock;
    std::optional<Statistics> statistics;
};

// Runs `work` under the lock, if there has been an init.
template <class Work>
void with_statistics(Work work) {
    auto& module = immortal<Module>();
    Lock lock(module.lock);
    if (module.statistics) work(*module.statistics);
}

void replace_statistics(std::optional<Statistics> statistics) {
    auto& module = immortal<Module>();
    Lock lock(module.lock);
    module.statistics.swap(statistics);
}

auto _vyx_conn_statistics_find(Statistics& statistics, int conn_id, uint32_t serial) {
    return std::find_if(statistics.records.begin(), statistics.records.end(), [&](const auto& record) {
        return record.conn_id == conn_id && record.serial == serial;
    });
}

// Runs `work` under the lock, if the connection has an open record and recording is allowed.
template <class Work>
void with_record(int conn_id, uint32_t serial, Work work) {
    if (g_push_client_statistics_forbidden) return;
    with_statistics([&](Statistics& statistics) {
        const auto record = _vyx_conn_statistics_find(statistics, conn_id, serial);
        if (record != statistics.records.end()) work(statistics, record);
    });
}

bool add_record(const vyx_conn_statistics_t& record) try {
    bool added = false;
    with_statistics([&](Statistics& statistics) {
        statistics.records.push_back(record);
        added = true;
    });
    return added;
} catch (const std::bad_alloc&) {
    return false;
}

std::optional<std::string> copy_of(const char* text) {
    if (!text) return std::nullopt;
    return text;
}

}  // namespace

int vyx_conn_statistics_init(std::string_view work_dir) {
    vyx_conn_statistics_uninit();
    auto path = statistics_file_path(work_dir);
    if (!path) return VYXC_ERR_INVALID_PARAM;
    replace_statistics(Statistics{.path = std::move(*path)});
    return 0;
}

void vyx_conn_statistics_uninit() {
    replace_statistics(std::nullopt);
}

int vyx_conn_statistics_connect_start(int conn_id, uint32_t serial) noexcept {
    const vyx_conn_statistics_t record = {
        .conn_id = conn_id,
        .serial = serial,
        .date_time = static_cast<uint32_t>(std::time(nullptr)),
        .start_time = vyx_get_tick_ms(),
    };
    if (g_push_client_statistics_forbidden || !add_record(record)) return -1;
    VYX_DEBUG("client statistics connect start time=%" PRId64, static_cast<int64_t>(record.start_time));
    return 0;
}

void vyx_conn_statistics_set(int conn_id, uint32_t serial, StatField field, int number) noexcept {
    with_record(conn_id, serial,
                [&](Statistics&, auto record) { record->set_number(field, number, vyx_get_tick_ms()); });
}

void vyx_conn_statistics_set(int conn_id, uint32_t serial, StatField field, std::string_view text) noexcept {
    with_record(conn_id, serial, [&](Statistics&, auto record) { record->set_text(field, text); });
}

void vyx_conn_statistics_set(int conn_id, uint32_t serial, StatField field, const char* text) noexcept {
    if (text) vyx_conn_statistics_set(conn_id, serial, field, std::string_view(text));
}

void vyx_conn_statistics_disconnect(int kind, int conn_id, uint32_t serial, int ec) noexcept {
    if (kind != kKindAdk) return;
    std::optional<StatisticsReport> report;
    with_record(conn_id, serial, [&](Statistics& statistics, auto record) {
        report.emplace(*record, vyx_get_tick_ms(), ec);
        statistics.records.erase(record);
        Buffer body;
        if (vyxtp_pack_conn_statistics(report->message(), body) > 0)
            statistics_file_append(statistics.path, body);
    });
    if (report) report->log();
}

int vyx_conn_statistics_read_file(Buffer& out) {
    std::optional<Buffer> stored;
    with_statistics([&](Statistics& statistics) {
        if (vyx_timer_expired(statistics.last_read_time, kReadIntervalMs) > 0) {
            stored = statistics_file_take(statistics.path);
        }
    });
    if (!stored) return -1;
    out = std::move(*stored);
    return 0;
}

void vyx_conn_statistics_write_back(std::span<const ByteView> bodies) noexcept {
    if (g_push_client_statistics_forbidden) return;
    with_statistics([&](Statistics& statistics) {
        for (const ByteView body : bodies) {
            if (!body.empty()) statistics_file_append(statistics.path, body);
        }
    });
}

int vyx_conn_statistics_set_client_info(const vyxc_client_info_t& info) {
    ClientInfo copy = {
        .app_type = info.app_type,
        .os_platform = info.os_platform,
        .net_type = info.net_type,
        .app_dev_id = copy_of(info.app_dev_id),
        .username = copy_of(info.username),
        .app_name = copy_of(info.app_name),
        .app_version = copy_of(info.app_version),
        .app_model = copy_of(info.app_model),
        .os_version = copy_of(info.os_version),
        .isp_name = copy_of(info.isp_name),
    };
    with_statistics([&](Statistics& statistics) { statistics.client_info = std::move(copy); });
    return 0;
}

ClientInfo vyx_conn_statistics_client_info() {
    ClientInfo copy;
    with_statistics([&](Statistics& statistics) { copy = statistics.client_info; });
    return copy;
}

}  // namespace vyx
