// What both device queries need beside their grouping: a look at the directory, servers drawn at random,
// the wait for answers, and the texts of the records they hand out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/log.h"
#include "kernel/memory.h"
#include "net/serv.h"
#include "wire/server_entry.h"

namespace vyx {

// What a query reads of the directory, copied under its lock.
struct DirectoryView {
    bool known = false;
    uint32_t current_code = 0;
    std::vector<uint32_t> codes;  // of every region, in the directory's order
};
DirectoryView directory_view();

// `count` distinct servers of the list drawn at random, or all of them when it has no more.
std::vector<vyx_server_entry_t> choose_servers(const vyx_server_list_t& list, int count);

// Each query resolves a server's name for at most this long.
constexpr int kResolveLimitMs = 5000;

// The waits of one pass of a query, on its private event service: for room to start one more exchange,
// and at the end for the answers. The service holds no more than kMaxPolledSockets sockets, so a pass that
// asks more servers than that starts the rest as earlier exchanges end. The pass's time limit, when it has
// one, counts from its first wait.
class PassWait {
public:
    // `answered`: every id of the pass has its answer, and nothing more is worth asking.
    PassWait(vyx_serv_t& serv, std::optional<uint64_t> limit_ms, std::function<bool()> answered)
        : serv_(serv), limit_ms_(limit_ms), answered_(std::move(answered)) {}
    PassWait(const PassWait&) = delete;

    // 1 when the service can take one more exchange, 0 when the pass is over first (answered, or out of
    // time): then nothing more is to be started. VYXC_ERR_SYSTEM_CALL when the service fails.
    int make_room();
    // Until the pass is answered, out of time, or `idle` gives true: 0, or VYXC_ERR_SYSTEM_CALL.
    int wait(const std::function<bool()>& idle);

private:
    // 1 once `ready` gives true, 0 once the pass is over, or the service's failure.
    int run_until(const std::function<bool()>& ready, const std::function<bool()>& idle);

    vyx_serv_t& serv_;
    const std::optional<uint64_t> limit_ms_;
    const std::function<bool()> answered_;
    std::optional<uint64_t> start_ms_;
};

// The numeric host of an address, as the log names a server; and its port, -1 for no address.
std::string server_host_text(const vyx_sock_addr_t* address);
int server_port(const vyx_sock_addr_t* address);

// A NUL-terminated copy from vyx_malloc, for the records handed to the application; null without memory.
char* copy_record_text(std::string_view text);

// The array of records that a query hands to the application, one for each id asked, each with its own
// copy of the id. Until it is handed over, it is freed here, by `FreeTexts` for each record's texts.
template <class Record, void (*FreeTexts)(Record&) noexcept>
class QueryRecords {
public:
    QueryRecords() = default;
    QueryRecords(const QueryRecords&) = delete;
    ~QueryRecords() { free_records(count_, records_); }

    // False without memory, which is logged with `no_memory_format` and the size that could not be had.
    bool make(std::span<const char* const> eids, const char* no_memory_format) {
        // No more records than a size_t can measure, where it has 32 bits.
        const size_t size = eids.size() <= SIZE_MAX / sizeof(Record) ? eids.size() * sizeof(Record) : 0;
        records_ = size == 0 ? nullptr : static_cast<Record*>(vyx_calloc(size));
        if (!records_) {
            VYX_ERROR(no_memory_format, static_cast<int>(size));
            return false;
        }
        count_ = static_cast<int>(eids.size());
        for (size_t i = 0; i < eids.size(); ++i) {
            if (!eids[i]) continue;  // not valid, which the grouping that follows finds
            records_[i].eid = copy_record_text(eids[i]);
            if (!records_[i].eid) {
                VYX_ERROR(no_memory_format, static_cast<int>(std::string_view(eids[i]).size() + 1));
                return false;
            }
        }
        return true;
    }

    Record& operator[](int index) { return records_[index]; }

    // The count and the records, which the caller then owns.
    std::pair<int, Record*> release() { return {std::exchange(count_, 0), std::exchange(records_, nullptr)}; }

    // The body of the free exports. A null array is left alone; the caller's pointer is cleared, so that a
    // second free is harmless.
    static void free_records(int count, Record*& records) noexcept {
        if (!records) return;
        for (int i = 0; i < count; ++i) FreeTexts(records[i]);
        vyx_free(records);
        records = nullptr;
    }

private:
    Record* records_ = nullptr;
    int count_ = 0;
};

}  // namespace vyx
