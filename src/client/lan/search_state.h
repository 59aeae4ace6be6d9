// What the two halves of the LAN search service share: its one process-wide record, which the device
// search (search_service.cpp) and the directory-server calls (device_kvr.cpp) both work under, and the
// answer handlers of the directory-server calls, to which the search's packet handler passes them on.
// For the files of this folder only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/lan/broadcast.h"
#include "kernel/bytes.h"
#include "kernel/thread.h"
#include "platform/address.h"
#include "vyx_client.h"

namespace vyx::lan_search {

// One directory-server call of a kind at a time: its answer has one slot.
struct Exchange {
    vyx_mutex_t turn;
    // Under the service lock.
    bool waiting = false;
    vyx_sock_addr_t device;  // only its answers count
    bool answered = false;
    int result = VYXC_ERR_FAILED;
    std::vector<std::string> hosts;
    uint32_t port = 0;
    uint32_t trans_mode = 0;
};

struct vyx_search_service_t {
    vyx_mutex_t lock;  // all below but the set, which has its own; taken before the set's
    vyx_broadcast_t set;
    uint16_t device_port = 0;   // 0: stopped
    uint64_t search_start = 0;  // 0: no search runs
    uint64_t duration = 0;
    uint64_t last_refresh = 0;
    uint32_t type_filter = 0;
    bool search_started = false;  // a broadcast search runs; the idle address check waits meanwhile
    uint32_t starts = 0;          // tells a directory-server call that the service was restarted
    Exchange set_kvr;
    Exchange get_kvr;

    // Held while the application's callback runs, so that a stop can wait for it. Never with `lock`.
    vyx_mutex_t calling;
    std::atomic<vyxc_search_proc_t> search_proc = nullptr;
};

vyx_search_service_t& service();

// A device's answer to a directory-server call, its header already read, from `from`.
void on_set_answer(ByteView body, const vyx_sock_addr_t& from);
void on_get_answer(ByteView body, const vyx_sock_addr_t& from);

// A text field that a device may have left out, as an empty text.
inline const char* text_of(const char* field) {
    return field ? field : "";
}

}  // namespace vyx::lan_search
