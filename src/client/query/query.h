// Asking the cloud about devices without connecting to them: their records from the info servers (ets),
// and whether they are online from the device-index servers (dsidx). Each query blocks its calling
// thread and runs on it alone, with sockets and an event service of its own, so any number of them may
// run side by side on different threads.
#pragma once

#include <atomic>

#include "vyx_client.h"

namespace vyx {

// The number of devices whose record was filled in, or an error. `out` has one record for each id asked,
// in their order, and holds nothing after an error.
int _vyxc_get_dev_info(int count, const char* const* eids, vyxc_dev_info_list_t* out);
void _vyxc_free_dev_info(vyxc_dev_info_list_t* list) noexcept;
// For tests: called as a slot asks its next server after a failed exchange. It may throw, as any
// allocation of that request may.
extern std::atomic<void (*)()> g_dev_info_retry_hook;

// The number of devices found online, or an error. `out` has one item for each id asked, in their order,
// and holds nothing after an error. The UDP variant asks each server by datagram, the TCP variant over a
// connection of its own to each.
int _vyxc_get_dev_online_status_udp(int count, const char* const* eids, vyxc_dev_online_status_t* out);
int _vyxc_get_dev_online_status_tcp(int count, const char* const* eids, vyxc_dev_online_status_t* out);
void _vyxc_free_dev_online_status(vyxc_dev_online_status_t* result) noexcept;

}  // namespace vyx
