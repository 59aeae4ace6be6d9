// Keeping the server directory up to date: the first query over the client's own directory servers,
// the refresh of every region, the retries of a region without dsidx servers, failing over from one
// directory server to the next, and the cache file when none answers.
//
// Everything here runs on the thread that runs the event service's passes.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "client/worker/directory.h"
#include "net/http.h"

namespace vyx {

// A region is asked again this long after its last request while it has no dsidx servers, and a first
// query that found no directory server is tried again after as long.
constexpr int32_t kRegionRetryMs = 15'000;
// A region whose directory servers keep failing waits twice as long each time, up to half a day.
constexpr int32_t kMaxRegionRetryMs = 43'200'000;
constexpr uint64_t kDefaultRefreshPeriodMs = 900'000;
// A shorter refresh period from a directory server is taken for a mistake.
constexpr uint32_t kMinRefreshPeriodSeconds = 60;

class DirectoryUpdater {
public:
    DirectoryUpdater(vyx_serv_t& serv, const RunFlag& flag, std::string country_code, std::string cache_path);
    // Frees the requests in flight; their answers are never taken.
    ~DirectoryUpdater();
    DirectoryUpdater(const DirectoryUpdater&) = delete;

    // Once each pass of the worker's loop.
    void _vyxc_region_update_timer_proc();

    uint64_t refresh_period_ms() const { return refresh_period_ms_; }
    size_t requests_in_flight() const { return in_flight_.size(); }

private:
    struct Request {
        DirectoryUpdater* owner;
        std::optional<uint32_t> region;  // by its code; none for the first query
        vyx_http_ptr http;
    };

    // 0, or why no request started.
    int _vyxc_update_region_dsidx(std::optional<uint32_t> region);
    int post(std::optional<uint32_t> region, std::span<const vyx_server_entry_t> servers, int start);
    void read_cache();

    static void on_http(vyx_http_t* http, int ec, int status, ByteView body, const vyx_sock_addr_t* peer,
                        void* user);
    static void _vyxc_set_kvr_index(void* user, int index);

    void _vyxc_update_dsidx_server_proc(Request& request, int ec, int status, ByteView body,
                                        const vyx_sock_addr_t* peer);
    bool take_first_answer(const Vyxpkvr__Adk__GetDsidxResp& answer);
    void fail_over(const Request& request);

    vyx_serv_t& serv_;
    const RunFlag& flag_;
    const std::string country_code_;
    const std::string cache_path_;

    uint64_t initial_timer_ms_ = 0;
    uint64_t refresh_timer_ms_ = 0;
    uint64_t refresh_period_ms_ = kDefaultRefreshPeriodMs;
    int initial_try_index_ = 0;
    bool initial_retry_in_flight_ = false;
    std::list<Request> in_flight_;
};

// Fills a region from an answer for it. Exposed for the tests.
void fill_region(vyx_region_t& region, const Vyxpkvr__Adk__GetDsidxResp& answer);

}  // namespace vyx
