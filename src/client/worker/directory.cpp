#include "client/worker/directory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>

#include "client/worker/client_worker.h"
#include "kernel/owned.h"

namespace vyx {
namespace {

constexpr size_t kRegionNameSize = 1024;

struct Directory {
    vyx_mutex_t mutex;
    RegionTable table;
    std::atomic<uint32_t> local_region_code = 0;
    std::atomic<uint32_t> local_isp_code = 0;
    // Handed to the application as it stands, so it is written only when the name changes.
    std::array<char, kRegionNameSize> region_name{};
};

Directory& directory() {
    return immortal<Directory>();
}

}  // namespace

std::optional<RegionTable> make_region_table(int count) {
    if (count < 0) return std::nullopt;
    RegionTable table;
    table.items.reset(new (std::nothrow) vyx_region_t[static_cast<size_t>(count)]());
    if (!table.items && count > 0) return std::nullopt;
    table.count = count;
    return table;
}

DirectoryAccess::DirectoryAccess() : lock_(directory().mutex), table_(directory().table) {}

bool DirectoryAccess::known() const {
    return table_.current >= 0 && table_.current < table_.count;
}

std::span<vyx_region_t> DirectoryAccess::regions() {
    return table_.regions();
}

int DirectoryAccess::current() const {
    return known() ? table_.current : -1;
}

vyx_region_t* DirectoryAccess::find(uint32_t code) {
    if (!known()) return nullptr;
    return code == 0 ? &table_.items[table_.current] : find_exact(code);
}

vyx_region_t* DirectoryAccess::find_exact(uint32_t code) {
    const auto all = regions();
    const auto found = std::ranges::find(all, code, &vyx_region_t::code);
    return found == all.end() ? nullptr : &*found;
}

void DirectoryAccess::replace(RegionTable table) {
    // The old array is freed under the lock as well: a reader may be about to look at it.
    table_ = std::move(table);
}

void DirectoryAccess::clear() {
    table_ = RegionTable{};
}

vyx_server_list_t _vyxc_get_region_ets_list(uint32_t code) {
    DirectoryAccess access;
    const vyx_region_t* region = access.find(code);
    return region ? region->ets : vyx_server_list_t{};
}

void _vyxc_get_region_dsidx_lists(uint32_t code, vyx_server_list_t& first, vyx_server_list_t& second) {
    DirectoryAccess access;
    const vyx_region_t* region = access.find(code);
    first = region ? region->dsidx_1st : vyx_server_list_t{};
    second = region ? region->dsidx_2nd : vyx_server_list_t{};
}

std::string _vyxc_find_dsidx_eid_by_host(uint32_t code, std::string_view host) {
    DirectoryAccess access;
    if (!access.known()) return {};
    const auto in_region = [&](const vyx_region_t& region) -> const vyx_server_entry_t* {
        for (const vyx_server_list_t* list : {&region.dsidx_1st, &region.dsidx_2nd}) {
            for (const vyx_server_entry_t& entry : *list) {
                if (entry.host_text() == host) return &entry;
            }
        }
        return nullptr;
    };
    const vyx_region_t* own = access.find(code);
    const vyx_server_entry_t* found = own ? in_region(*own) : nullptr;
    for (const vyx_region_t& region : access.regions()) {
        if (found) break;
        if (&region != own) found = in_region(region);
    }
    return found ? std::string(found->name_text()) : std::string();
}

int _vyxc_get_region_code_list(std::span<uint16_t> codes) {
    DirectoryAccess access;
    if (!access.known()) return 0;
    const auto regions = access.regions();
    const size_t count = std::min(codes.size(), regions.size());
    for (size_t i = 0; i < count; ++i) codes[i] = static_cast<uint16_t>(regions[i].code);
    return static_cast<int>(count);
}

std::optional<vyx_server_entry_t> _vyxc_get_region_kvr_entry(uint32_t code) {
    DirectoryAccess access;
    const vyx_region_t* region = access.find(code);
    if (!region) return std::nullopt;
    return region->kvr_in_use;
}

bool _vyxc_directory_known() {
    return DirectoryAccess().known();
}

uint32_t _vyxc_get_local_region_code() {
    return directory().local_region_code;
}

uint32_t _vyxc_get_local_isp_code() {
    return directory().local_isp_code;
}

const char* _vyxc_client_worker_region_name() {
    const auto& name = directory().region_name;
    return name[0] ? name.data() : nullptr;
}

void directory_set_local_region(uint32_t code) {
    directory().local_region_code = code;
}

void directory_set_local_isp(uint32_t code) {
    directory().local_isp_code = code;
}

void directory_set_region_name(std::string_view name) {
    Directory& all = directory();
    Lock lock(all.mutex);
    name = name.substr(0, kRegionNameSize - 1);
    if (name != all.region_name.data()) copy_text(all.region_name, name);
}

void directory_reset() {
    Directory& all = directory();
    Lock lock(all.mutex);
    all.table = RegionTable{};
    all.local_region_code = 0;
    all.local_isp_code = 0;
    all.region_name = {};
}

}  // namespace vyx
