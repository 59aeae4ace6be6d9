#include "client/worker/directory_update.h"

#include <algorithm>
#include <new>
#include <vector>

#include "client/worker/kvr_cache.h"
#include "client/worker/kvr_request.h"
#include "client/worker/kvr_table.h"
#include "kernel/clock.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "kernel/random.h"
#include "platform/address.h"

namespace vyx {
namespace {

// The last of the client's own directory servers.
constexpr int kLastClientKvr = kClientKvrCount - 1;

int list_count(size_t count) {
    return static_cast<int>(std::min<size_t>(count, kMaxServersPerList));
}

int body_for(const std::string& country_code, Buffer& out) {
    auto request = make_message<Vyxpkvr__Adk__GetDsidxReq>();
    VYX_SET(request, msg_id, static_cast<uint32_t>(vyx_rand()) & 0xFFFF);
    request.country_code = text_field(country_code.c_str());
    const int length = _vyxc_pack_kvr_get_dsidx_req(request, out);
    return length < 0 ? length : 0;
}

void fill_dsidx_list(vyx_server_list_t& list, size_t count, Vyxpdsidx__Base__EntryAddr* const* entries,
                     const char* log_format) {
    list.count = list_count(count);
    for (int i = 0; i < list.count; ++i) {
        const auto* entry = entries[i];
        if (!entry || !entry->addr) continue;  // left as it was
        vyx_sdk_set_server_entry(&list.items[i], entry->poid_eid, entry->addr->addr, entry->addr->tcp_port,
                                 entry->addr->udp_port);
        VYX_DEBUG(log_format, list.items[i].name.data(), list.items[i].host.data());
    }
}

}  // namespace

void fill_region(vyx_region_t& region, const Vyxpkvr__Adk__GetDsidxResp& answer) {
    VYX_DEBUG("get region server list, region=%d", static_cast<int>(region.code));
    fill_dsidx_list(region.dsidx_1st, answer.n_dsidx_list_1st, answer.dsidx_list_1st,
                    "get 1st dsidx server %s(%s)");
    fill_dsidx_list(region.dsidx_2nd, answer.n_dsidx_list_2nd, answer.dsidx_list_2nd,
                    "get 2st dsidx server %s(%s)");
    // An answer without info servers keeps those known.
    if (answer.n_all_ets > 0) {
        region.ets.count = list_count(answer.n_all_ets);
        for (int i = 0; i < region.ets.count; ++i) {
            const auto* entry = answer.all_ets[i];
            vyx_server_entry_t& ets = region.ets.items[i];
            if (entry && entry->addr)
                vyx_sdk_set_server_entry(&ets, nullptr, entry->addr->addr, entry->addr->port, 0);
            VYX_DEBUG("get ets server %s(%s)", ets.name.data(), ets.host.data());
        }
    }
    region.kvr_in_use = region.kvr.items[std::clamp(region.kvr_index, 0, kMaxServersPerList - 1)];
    region.interval_ms = kRegionRetryMs;
}

DirectoryUpdater::DirectoryUpdater(vyx_serv_t& serv, const RunFlag& flag, std::string country_code,
                                   std::string cache_path)
    : serv_(serv), flag_(flag), country_code_(std::move(country_code)), cache_path_(std::move(cache_path)) {}

DirectoryUpdater::~DirectoryUpdater() = default;

void DirectoryUpdater::_vyxc_region_update_timer_proc() {
    if (!_vyxc_directory_known()) {
        if (vyx_timer_expired(initial_timer_ms_, kRegionRetryMs) != 1 || initial_retry_in_flight_) return;
        // With no directory server to ask, the cache is all there is.
        if (_vyxc_update_region_dsidx(std::nullopt) != 0) read_cache();
        return;
    }

    // Chosen under the directory's lock, and asked for outside it: a request may wait for its host's
    // address, and readers of the directory should not.
    std::vector<uint32_t> due;
    const bool refreshing = vyx_timer_expired(refresh_timer_ms_, refresh_period_ms_) == 1;
    {
        DirectoryAccess directory;
        const auto regions = directory.regions();
        for (size_t i = 0; i < regions.size(); ++i) {
            vyx_region_t& region = regions[i];
            if (refreshing) {
                if (!region.retry_in_flight) due.push_back(region.code);
                continue;
            }
            const bool current = static_cast<int>(i) == directory.current();
            const auto interval = static_cast<uint64_t>(current ? kRegionRetryMs : region.interval_ms);
            if (vyx_timer_expired(region.last_request_ms, interval) != 1) continue;
            if (!region.has_dsidx() && !region.retry_in_flight) due.push_back(region.code);
        }
    }
    for (uint32_t code : due) {
        _vyxc_update_region_dsidx(code);
        DirectoryAccess directory;
        if (vyx_region_t* region = directory.find_exact(code)) region->last_request_ms = vyx_get_tick_ms();
    }
    if (refreshing) initial_timer_ms_ = refresh_timer_ms_;
}

int DirectoryUpdater::_vyxc_update_region_dsidx(std::optional<uint32_t> region) {
    if (!region) {
        initial_try_index_ = 0;
        const KvrTable table = vyx_client_kvr_table();
        return post(region, table, 0);
    }
    vyx_server_list_t servers;
    {
        DirectoryAccess directory;
        vyx_region_t* found = directory.find_exact(*region);
        if (!found) return VYXC_ERR_INVALID_PARAM;
        found->kvr_index = 0;
        servers = found->kvr;
    }
    return post(region, std::span(servers.items).first(servers.count), 0);
}

int DirectoryUpdater::post(std::optional<uint32_t> region, std::span<const vyx_server_entry_t> servers,
                           int start) {
    if (servers.empty()) return VYXC_ERR_INVALID_PARAM;
    Buffer body;
    if (const int error = body_for(country_code_, body); error != 0) return error;
    Request& request = in_flight_.emplace_back(Request{this, region, nullptr});
    int error = 0;
    request.http = vyx_sdk_send_kvr_get_dsidx(serv_, servers, start, body, on_http, &request, error,
                                              _vyxc_set_kvr_index, &flag_);
    if (!request.http) in_flight_.pop_back();
    return error;
}

void DirectoryUpdater::_vyxc_set_kvr_index(void* user, int index) {
    auto& request = *static_cast<Request*>(user);
    if (!request.region) {
        request.owner->initial_try_index_ = index;
        return;
    }
    DirectoryAccess directory;
    if (vyx_region_t* region = directory.find_exact(*request.region)) region->kvr_index = index;
}

void DirectoryUpdater::on_http(vyx_http_t*, int ec, int status, ByteView body, const vyx_sock_addr_t* peer,
                               void* user) {
    auto& request = *static_cast<Request*>(user);
    DirectoryUpdater& owner = *request.owner;
    try {
        owner._vyxc_update_dsidx_server_proc(request, ec, status, body, peer);
    } catch (const std::bad_alloc&) {
        // The answer is lost, as if it had never come; the schedule asks again.
    }
    // Last, since it ends the life of `body` and `peer`.
    owner.in_flight_.remove_if([&](const Request& r) { return &r == &request; });
}

void DirectoryUpdater::_vyxc_update_dsidx_server_proc(Request& request, int ec, int status, ByteView body,
                                                      const vyx_sock_addr_t* peer) {
    if (peer) VYX_DEBUG("update dsidx server from kvr resp, kvr:%s", platform::host_text(*peer).c_str());
    if (!request.region) {
        initial_retry_in_flight_ = false;
    } else {
        DirectoryAccess directory;
        vyx_region_t* region = directory.find_exact(*request.region);
        if (!region) return;  // from a directory that has been replaced since
        region->retry_in_flight = 0;
    }

    if (ec != 0 || status < 200 || status > 299) {
        VYX_ERROR("update dsidx server failed, ec=%d, ret_code=%d", ec, status);
        return fail_over(request);
    }
    const auto answer = _vyxc_unpack_kvr_get_dsidx_resp(body);
    if (!answer) {
        VYX_ERROR("parse update dsidx server response failed, ret=%d", VYXC_ERR_PARSE_DATA);
        return fail_over(request);
    }
    if (!request.region) {
        if (!take_first_answer(*answer)) fail_over(request);
        return;
    }
    DirectoryAccess directory;
    if (vyx_region_t* region = directory.find_exact(*request.region)) fill_region(*region, *answer);
}

// False for an answer that names no region at all, which is no directory.
bool DirectoryUpdater::take_first_answer(const Vyxpkvr__Adk__GetDsidxResp& answer) {
    if (answer.n_all_kvr == 0) {
        VYX_ERROR("parse update dsidx server response failed, ret=%d", VYXC_ERR_PARSE_DATA);
        return false;
    }
    VYX_DEBUG("get local region code %d", static_cast<int>(answer.region_code));
    directory_set_local_region(answer.region_code);
    if (answer.region_name) {
        VYX_DEBUG("get local region name:%s", answer.region_name);
        directory_set_region_name(answer.region_name);
    }
    if (answer.has_isp_code) {
        directory_set_local_isp(answer.isp_code);
        VYX_DEBUG("get local isp %d", static_cast<int>(answer.isp_code));
    }

    // No more than the cache file can hold: a larger number is no honest answer, and could ask for
    // more memory than there is.
    const int count = static_cast<int>(std::min<size_t>(answer.n_all_kvr, kMaxCachedRegions));
    auto table = make_region_table(count);
    if (!table) {
        DirectoryAccess().clear();
        return true;
    }
    int matched = -1;
    for (int i = 0; i < count; ++i) {
        const auto* group = answer.all_kvr[i];
        vyx_region_t& region = table->items[i];
        region.interval_ms = kRegionRetryMs;
        if (!group) continue;
        region.code = group->region_code;
        VYX_DEBUG("get region, region_code=%d", static_cast<int>(region.code));
        if (matched < 0 && region.code == answer.region_code) matched = i;
        region.kvr.count = list_count(group->n_kvr_list);
        for (int k = 0; k < region.kvr.count; ++k) {
            const auto* entry = group->kvr_list[k];
            vyx_server_entry_t& kvr = region.kvr.items[k];
            if (entry) vyx_sdk_set_server_entry(&kvr, entry->poid_eid, entry->addr, entry->port, 0);
            VYX_DEBUG("get kvr server %s(%s)", kvr.name.data(), kvr.host.data());
        }
    }
    table->current = std::max(matched, 0);
    initial_timer_ms_ = 0;
    refresh_timer_ms_ = 0;
    if (answer.has_update_dsidx_interval && answer.update_dsidx_interval >= kMinRefreshPeriodSeconds) {
        refresh_period_ms_ = uint64_t{answer.update_dsidx_interval} * 1000;
    }
    // Before the region's own servers are filled in: those are asked for afresh after a restart.
    _vyxc_write_kvr_cache(cache_path_, *table);
    if (matched >= 0) fill_region(table->items[matched], answer);
    DirectoryAccess().replace(std::move(*table));
    return true;
}

void DirectoryUpdater::fail_over(const Request& failed) {
    int error = 0;
    if (!failed.region) {
        if (initial_try_index_ >= kLastClientKvr) return read_cache();
        const KvrTable table = vyx_client_kvr_table();
        error = post(std::nullopt, table, initial_try_index_ + 1);
        if (error == 0) {
            initial_retry_in_flight_ = true;
            return;
        }
        VYX_ERROR("send update dsidx server request failed, ret=%d", error);
        // None of the rest could be asked: they have all failed as well.
        return read_cache();
    }

    vyx_server_list_t servers;
    int next;
    {
        DirectoryAccess directory;
        vyx_region_t* region = directory.find_exact(*failed.region);
        if (!region) return;
        region->interval_ms =
            static_cast<int32_t>(std::min<int64_t>(int64_t{region->interval_ms} * 2, kMaxRegionRetryMs));
        if (region->kvr_index >= region->kvr.count - 1) return;
        next = region->kvr_index + 1;
        servers = region->kvr;
    }
    error = post(failed.region, std::span(servers.items).first(servers.count), next);
    if (error != 0) {
        VYX_ERROR("send update dsidx server request failed, ret=%d", error);
        return;
    }
    DirectoryAccess directory;
    if (vyx_region_t* region = directory.find_exact(*failed.region)) region->retry_in_flight = 1;
}

void DirectoryUpdater::read_cache() {
    // An earlier initial query, still open when this one started, may have been answered meanwhile.
    if (_vyxc_directory_known()) return;
    VYX_ERROR("update dsidx server request failed, local kvr cache");
    VYX_LOG(kKindEdk, VYXC_LOG_ERROR, "update dsidx server request failed, local kvr cache");
    auto table = _vyxc_read_kvr_cache(cache_path_);
    if (table) DirectoryAccess().replace(std::move(*table));
}

}  // namespace vyx
