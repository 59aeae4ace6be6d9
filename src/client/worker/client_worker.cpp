#include "client/worker/client_worker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "client/worker/directory_update.h"
#include "client/worker/kvr_cache.h"
#include "client/worker/kvr_table.h"
#include "client/worker/local_addrs.h"
#include "kernel/clock.h"
#include "kernel/config.h"
#include "kernel/error.h"
#include "kernel/file.h"
#include "kernel/log.h"
#include "kernel/owned.h"
#include "net/resolver.h"
#include "net/upnp.h"

namespace vyx {
namespace {

// The work directory, its '/' and the longest file name in it must fit into a path of 4096.
constexpr size_t kMaxWorkDirLength = 4094;
constexpr size_t kMaxCountryCodeLength = 31;

// The longest wait of one pass, and the pause when there is nothing to wait on.
constexpr int kPassMs = 100;
constexpr uint64_t kAddressCheckMs = 15'000;
constexpr int kStopWaitMs = 2000;
constexpr int kSlotCount = 4;

template <class Proc>
struct Slot {
    vyx_mutex_t calling;  // held while the proc runs
    std::atomic<Proc> proc = nullptr;
};

template <class Proc>
using Slots = std::array<Slot<Proc>, kSlotCount>;

// True on the worker's thread, where the slots' procs run.
thread_local bool t_on_worker = false;

// Returns once the proc that was there is no longer running. On the worker's thread none can be: a proc
// that changes a slot, its own or another's, is all that runs. Not waiting there also keeps the slot's
// lock out of the locks that a proc holds while it calls the application, whose callback may stop a
// service and so change a slot.
template <class Proc>
void set_slot(Slots<Proc>& slots, int index, Proc proc) {
    if (index < 0 || index >= kSlotCount) return;
    if (t_on_worker) {
        slots[index].proc = proc;
        return;
    }
    Lock lock(slots[index].calling);
    slots[index].proc = proc;
}

template <class Proc, class... Args>
void call_slots(Slots<Proc>& slots, Args... args) {
    for (Slot<Proc>& slot : slots) {
        if (!slot.proc) continue;
        Lock lock(slot.calling);
        if (const Proc proc = slot.proc) proc(args...);
    }
}

// What the thread uses. It holds a share, so a thread that was left to finish still has it.
struct vyx_client_worker_t {
    vyx_serv_ptr serv;
    std::string country_code;  // both taken by the thread
    std::string cache_path;
};

struct Module {
    vyx_mutex_t mutex;  // start and stop
    std::shared_ptr<vyx_client_worker_t> worker;
    LoopThread thread;
    std::atomic<vyx_serv_t*> serv = nullptr;
    Slots<vyx_tick_proc_t> tick_slots;
    Slots<vyx_addr_change_proc_t> addr_change_slots;
};

Module& module() {
    return immortal<Module>();
}

struct LocalAddrs {
    std::array<vyx_sock_addr_t, kMaxLocalAddrs> items{};
    int count = 0;

    bool operator==(const LocalAddrs& other) const {
        return count == other.count && std::equal(items.begin(), items.begin() + count, other.items.begin());
    }
};

LocalAddrs read_local_addrs() {
    LocalAddrs addrs;
    addrs.count = std::max(vyx_sdk_get_local_addrs(addrs.items, nullptr, false), 0);
    return addrs;
}

// A scan that finds nothing is taken for a passing fault: the addresses had better stay as they were.
void check_local_addrs(LocalAddrs& known, uint64_t& checked_ms) {
    if (vyx_timer_expired(checked_ms, kAddressCheckMs) != 1) return;
    const LocalAddrs now = read_local_addrs();
    if (now.count < 1 || now == known) return;
    known = now;
    VYX_NOTIFY("local addr changed");
    // The way to the gateway may have changed with them.
    vyx_upnp_request_update();
    call_slots(module().addr_change_slots, 0);
}

// Allocates nothing of its own before the loop, where running out of memory would end the thread: the
// strings move into the updater. A pass that runs out is tried again in the next.
void _vyxc_client_worker_proc(vyx_client_worker_t& worker, const RunFlag& flag) {
    t_on_worker = true;
    DirectoryUpdater updater(*worker.serv, flag, std::move(worker.country_code),
                             std::move(worker.cache_path));
    LocalAddrs addrs = read_local_addrs();
    uint64_t addrs_checked_ms = vyx_get_tick_ms();
    while (flag.running()) {
        try {
            vyx_serv_t& serv = *worker.serv;
            if (vyx_serv_socket_count(serv) == 0 || vyx_serv_run_pass(serv, kPassMs) < 0) flag.sleep(kPassMs);
            if (!flag.running()) break;
            updater._vyxc_region_update_timer_proc();
            check_local_addrs(addrs, addrs_checked_ms);
            call_slots(module().tick_slots);
        } catch (const std::bad_alloc&) {
            flag.sleep(kPassMs);
        }
    }
}

std::string normalized_work_dir(std::string_view work_dir) {
    std::string dir(work_dir);
    std::ranges::replace(dir, '\\', '/');
    if (!dir.empty() && !dir.ends_with('/')) dir += '/';
    return dir;
}

// So that the first requests find the addresses waiting.
void resolve_in_background(const KvrTable& table) {
    for (const vyx_server_entry_t& entry : table) {
        vyx_sock_addr_t ignored;
        if (!entry.host_text().empty()) vyx_resol_get_addr(ignored, entry.host_text(), 0, 0);
    }
}

int start(Module& mod, std::string_view work_dir, std::string_view country_code) {
    if (const auto host = vyx_config_get_kvr_addr()) vyx_client_kvr_set_first_host(*host);
    directory_reset();

    auto worker = std::make_shared<vyx_client_worker_t>();
    const std::string dir = normalized_work_dir(work_dir);
    if (!dir.empty()) vyx_mkdir_p(dir.c_str());
    worker->cache_path = kvr_cache_path(dir);
    worker->serv = vyx_serv_create(/*with_lock=*/true);
    if (!worker->serv) {
        VYX_ERROR("create network service failed");
        return VYXC_ERR_INIT_RESOURCES;
    }
    resolve_in_background(vyx_client_kvr_table());
    worker->country_code = country_code.substr(0, kMaxCountryCodeLength);

    for (int i = 0; i < kSlotCount; ++i) {
        set_slot(mod.tick_slots, i, vyx_tick_proc_t{});
        set_slot(mod.addr_change_slots, i, vyx_addr_change_proc_t{});
    }

    const auto body = [worker](const RunFlag& flag) { _vyxc_client_worker_proc(*worker, flag); };
    if (!mod.thread.start("vyx_cli_worker", body)) {
        VYX_ERROR("start worker thread failed");
        return VYXC_ERR_START_THREAD;
    }
    mod.worker = worker;
    mod.serv = worker->serv.get();
    return 0;
}

void stop(Module& mod) {
    mod.thread.stop(kStopWaitMs);
    mod.serv = nullptr;
    // The event service goes with the last share, which a thread left to finish may still hold.
    mod.worker.reset();
    DirectoryAccess().clear();
}

}  // namespace

int _vyxc_client_worker_start(const char* work_dir, const char* country_code) {
    const std::string_view dir = work_dir ? work_dir : "";
    if (dir.size() > kMaxWorkDirLength) return VYXC_ERR_INVALID_PARAM;
    Module& mod = module();
    Lock lock(mod.mutex);
    stop(mod);
    int result;
    try {
        result = start(mod, dir, country_code ? country_code : "");
    } catch (const std::bad_alloc&) {
        result = VYXC_ERR_INIT_RESOURCES;
    }
    if (result != 0) stop(mod);
    return result;
}

void _vyxc_client_worker_stop() {
    Module& mod = module();
    Lock lock(mod.mutex);
    stop(mod);
}

vyx_serv_t* _vyxc_client_worker_serv() {
    return module().serv;
}

void _vyxc_client_worker_set_tick_proc(int slot, vyx_tick_proc_t proc) {
    set_slot(module().tick_slots, slot, proc);
}

void _vyxc_client_worker_set_addr_change_proc(int slot, vyx_addr_change_proc_t proc) {
    set_slot(module().addr_change_slots, slot, proc);
}

}  // namespace vyx
