// The client worker: the cloud side's one background thread, and the server directory it keeps.
#pragma once

#include <cstdint>

#include "client/worker/directory.h"
#include "net/serv.h"

namespace vyx {

// 0; VYXC_ERR_INVALID_PARAM for a work directory of 4095 characters or more; VYXC_ERR_INIT_RESOURCES
// or VYXC_ERR_START_THREAD. Either text may be null, which counts as empty.
int _vyxc_client_worker_start(const char* work_dir, const char* country_code);
// Safe when nothing was started, and more than once.
void _vyxc_client_worker_stop();

// The body of vyxc_set_client_kvr, after its checks: 0, or VYXC_ERR_INVALID_PARAM at a null host.
int _vyxc_set_client_kvr(const char* const* hosts, int count, uint32_t port);

// The region name that the directory gave, or null while there is none.
const char* _vyxc_client_worker_region_name();

// The worker's event service, on which the cloud side's exchanges run; null while it is stopped. Its
// passes, and so every callback of its sockets, run on the worker's thread.
vyx_serv_t* _vyxc_client_worker_serv();

// What runs on the worker's thread on each pass, about every 100 ms. Each owner sets and clears its own
// slot; null clears it.
//
// Setting a slot from another thread returns only once a call of the slot's old proc has returned, so
// that its owner may free what the proc uses. It must therefore not be done while holding a lock that
// the proc takes. A proc may clear its own slot.
using vyx_tick_proc_t = void (*)();
constexpr int kTickSlotConnService = 0;
constexpr int kTickSlotLanSearch = 1;
constexpr int kTickSlotLiveTimeouts = 2;
constexpr int kTickSlotStatisticsUpload = 3;
void _vyxc_client_worker_set_tick_proc(int slot, vyx_tick_proc_t proc);

// Called with 0 on the worker's thread after the local addresses have changed, under the same rules.
using vyx_addr_change_proc_t = void (*)(int reserved);
constexpr int kAddrChangeSlotLanSearch = 1;
void _vyxc_client_worker_set_addr_change_proc(int slot, vyx_addr_change_proc_t proc);

}  // namespace vyx
