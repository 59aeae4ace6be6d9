// The server directory: the regions that a directory server (kvr) named, and the servers of each.
//
// Only the client worker writes it; any thread may read it. Readers get copies, taken under the
// directory's lock, so a region array that the worker replaces is never read after it is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/thread.h"
#include "wire/server_entry.h"

namespace vyx {

// Its layout is that of the directory cache file.
struct vyx_region_t {
    uint32_t code = 0;
    int32_t kvr_index = 0;        // in `kvr`, of the server that the last request went to
    int32_t retry_in_flight = 0;  // 0 or 1
    int32_t reserved = 0;
    uint64_t last_request_ms = 0;  // of vyx_get_tick_ms
    int32_t interval_ms = 0;
    vyx_server_entry_t kvr_in_use;  // a copy, taken when an answer was stored
    vyx_server_list_t kvr;
    vyx_server_list_t dsidx_1st;
    vyx_server_list_t dsidx_2nd;
    vyx_server_list_t ets;
    int32_t reserved_end = 0;

    bool has_dsidx() const { return dsidx_1st.count > 0 || dsidx_2nd.count > 0; }
};
static_assert(sizeof(vyx_region_t) == 5624);
static_assert(offsetof(vyx_region_t, last_request_ms) == 16 && offsetof(vyx_region_t, kvr_in_use) == 28);
static_assert(offsetof(vyx_region_t, kvr) == 356 && offsetof(vyx_region_t, dsidx_1st) == 1672);
static_assert(offsetof(vyx_region_t, dsidx_2nd) == 2988 && offsetof(vyx_region_t, ets) == 4304);

// A whole directory, as an answer or the cache file gives it.
struct RegionTable {
    std::unique_ptr<vyx_region_t[]> items;
    int count = 0;
    int current = -1;

    std::span<vyx_region_t> regions() { return {items.get(), static_cast<size_t>(count)}; }
    std::span<const vyx_region_t> regions() const { return {items.get(), static_cast<size_t>(count)}; }
};

// Zeroed regions; nothing when there is no memory.
std::optional<RegionTable> make_region_table(int count);

// ---- For the client worker ----

// The directory, under its lock, for as long as the holder lives.
class DirectoryAccess {
public:
    DirectoryAccess();

    bool known() const;
    std::span<vyx_region_t> regions();
    int current() const;
    // Code 0 is the current region.
    vyx_region_t* find(uint32_t code);
    // The region of exactly that code, for answers: 0 is a code like any other there.
    vyx_region_t* find_exact(uint32_t code);

    void replace(RegionTable table);
    void clear();

private:
    Lock lock_;
    RegionTable& table_;
};

// ---- For everyone ----

// A copy of the region's ets servers; none for an unknown region. Code 0 is the current region, here and
// below, and nothing is found before the first directory answer.
vyx_server_list_t _vyxc_get_region_ets_list(uint32_t code);
// Both dsidx lists of the region, or two empty ones.
void _vyxc_get_region_dsidx_lists(uint32_t code, vyx_server_list_t& first, vyx_server_list_t& second);
// The eid of the first dsidx with exactly that host: in the region's lists first, then in all others in
// order. Empty when none has it.
std::string _vyxc_find_dsidx_eid_by_host(uint32_t code, std::string_view host);
// The low 16 bits of the regions' codes, in order, as many as fit. Returns how many were written.
int _vyxc_get_region_code_list(std::span<uint16_t> codes);
// The kvr that last answered for the region.
std::optional<vyx_server_entry_t> _vyxc_get_region_kvr_entry(uint32_t code);
// Whether a directory is known: a current region in a region array.
bool _vyxc_directory_known();

// What the first answer said of this client's own place. The ISP code goes into the dms requests.
uint32_t _vyxc_get_local_region_code();
uint32_t _vyxc_get_local_isp_code();

// ---- For the client worker ----

void directory_set_local_region(uint32_t code);
void directory_set_local_isp(uint32_t code);
void directory_set_region_name(std::string_view name);
// Forgets the regions and what was said of this client.
void directory_reset();

}  // namespace vyx
