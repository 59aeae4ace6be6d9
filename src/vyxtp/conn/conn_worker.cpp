#include "vyxtp/conn/conn_worker.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "kernel/owned.h"
#include "net/serv.h"
#include "vyxtp/conn/conn_internal.h"
#include "vyxtp/conn/direct_path.h"

namespace vyx {

std::atomic<int> g_vyx_worker_instance_max_size = kMaxConnsPerWorker;

namespace {

constexpr int kWorkersPerDriver = 64;
// The pause between passes, and the longest wait within one. It bounds both the delay of a queued
// message and the work done for a socket that is always readable.
constexpr int kPassMs = 10;
constexpr int kStopWaitMs = 200;

constexpr const char* kDriverNames[kDriverCount] = {"tcp", "udt"};

struct Binding {
    ConnRef conn;
    vyx_socket_t* socket = nullptr;  // only compared, or taken off the event service: it is gone once unbound
};

// In the order they were bound.
struct Bindings {
    std::array<Binding, kMaxConnsPerWorker> items;
    int count = 0;

    auto begin() { return items.begin(); }
    auto end() { return items.begin() + count; }
};

// Shared by the pool and the worker's thread, which may outlive the pool.
struct vyx_conn_worker_t {
    vyx_serv_ptr serv = vyx_serv_create(/*with_lock=*/true);
    vyx_mutex_t lock;
    Bindings bound;  // guarded by `lock`
    Bindings pass;   // the thread's own: what was bound when the current pass began

    // A step that moves its connection to another worker is the last that this one runs for it: the
    // other worker's thread may drive it from then on.
    bool drives(const vyx_conn_t& conn) {
        Lock locked(lock);
        return std::ranges::any_of(bound, [&](const Binding& b) { return b.conn.get() == &conn; });
    }
};

struct WorkerSlot {
    std::shared_ptr<vyx_conn_worker_t> worker;
    LoopThread thread;
};

struct Pool {
    vyx_mutex_t lock;
    bool open = false;
    std::array<WorkerSlot, kKindCount * kDriverCount * kWorkersPerDriver> slots;

    std::span<WorkerSlot> workers_for(int kind, int driver) {
        return std::span(slots).subspan((kind * kDriverCount + driver) * kWorkersPerDriver,
                                        kWorkersPerDriver);
    }
};

// ---- A worker's thread ----

void vyx_conn_on_socket_read(vyx_conn_t& conn) {
    const ConnVisit visit(conn);
    if (!visit || !conn.running.running()) return;
    if (_vyx_conn_do_vyxtp_trans_proc(conn, /*do_read=*/true, /*do_write=*/false) >= 0) return;
    VYX_DEBUG("vyx_conn_on_socket_read, _vyx_conn_do_vyxtp_trans_proc, end worker, conn=%d", conn.id);
    _vyx_conn_end_worker(conn);
}

// Each pass begins with it, and so also runs the connection's timers.
void vyx_conn_on_socket_write(vyx_conn_t& conn) {
    const ConnVisit visit(conn);
    if (!visit || !conn.running.running()) return;
    contained(conn, [&] { _vyx_conn_check_nat_traversal(conn); });
    if (!conn.running.running()) return;
    if (_vyx_conn_do_vyxtp_trans_proc(conn, /*do_read=*/false, /*do_write=*/true) >= 0) return;
    VYX_DEBUG("vyx_conn_on_socket_write, _vyx_conn_do_vyxtp_trans_proc, end worker, conn=%d", conn.id);
    _vyx_conn_end_worker(conn);
}

// The connection is found in the snapshot, whose reference keeps it alive. One that was bound after the
// snapshot was taken is read in the next pass.
void _vyx_conn_worker_on_socket_event(vyx_socket_t* socket, void* user) {
    auto& worker = *static_cast<vyx_conn_worker_t*>(user);
    for (Binding& binding : worker.pass) {
        if (binding.socket == socket && worker.drives(*binding.conn)) vyx_conn_on_socket_read(*binding.conn);
    }
}

// TCP sockets are polled, and a readable one is read at once from inside the poll. A connection that
// its read moved onto another path is another worker's by now.
void run_tcp_pass(vyx_conn_worker_t& worker) {
    // A failed poll must not cost the connections their writes and their time-outs.
    vyx_serv_run_pass(*worker.serv, kPassMs);
    for (Binding& binding : worker.pass) {
        if (worker.drives(*binding.conn)) vyx_conn_on_socket_write(*binding.conn);
    }
}

// Reliable-UDP sockets are only stepped: a receive that finds nothing returns at once, and polling them
// would cost a look at the library's every socket. A connection that its write step ended is not read.
void run_udt_pass(vyx_conn_worker_t& worker) {
    for (Binding& binding : worker.pass) {
        if (worker.drives(*binding.conn)) vyx_conn_on_socket_write(*binding.conn);
        if (worker.drives(*binding.conn)) vyx_conn_on_socket_read(*binding.conn);
    }
}

void run_pass(vyx_conn_worker_t& worker, int driver) {
    {
        Lock lock(worker.lock);
        worker.pass = worker.bound;
    }
    driver == kDriverUdt ? run_udt_pass(worker) : run_tcp_pass(worker);
    worker.pass = {};
}

// ---- The pool ----

bool start_worker(WorkerSlot& slot, int driver, int index) noexcept try {
    const auto worker = std::make_shared<vyx_conn_worker_t>();
    char name[32];
    std::snprintf(name, sizeof name, "vyx_%s_work%d", kDriverNames[driver], index);
    const auto loop = [worker, driver](const RunFlag& flag) {
        while (flag.sleep(kPassMs)) run_pass(*worker, driver);
    };
    if (!worker->serv || !slot.thread.start(name, loop)) return false;
    slot.worker = worker;
    return true;
} catch (const std::bad_alloc&) {
    return false;
}

bool try_bind(vyx_conn_worker_t& worker, int index, vyx_conn_t& conn, vyx_socket_t* socket) {
    void* const address = &conn;
    const int limit = std::min<int>(g_vyx_worker_instance_max_size, kMaxConnsPerWorker);
    Lock lock(worker.lock);
    VYX_DEBUG(
        "conn worker before bind conn, type=%d, index=%d, conn_num=%d, "
        "g_vyx_worker_instance_max_size=%d, conn_ptr=%p, conn=%d",
        socket->driver, index, worker.bound.count, limit, address, conn.id);
    if (worker.bound.count >= limit) return false;
    const vyx_serv_callbacks_t callbacks{.on_read = _vyx_conn_worker_on_socket_event, .user = &worker};
    if (vyx_serv_add_socket(*worker.serv, socket, callbacks) != 0) {
        VYX_ERROR("conn worker bind conn failed, conn=%d, conn_ptr=%p", conn.id, address);
        return false;
    }
    worker.bound.items[worker.bound.count++] = {ConnRef(conn), socket};
    VYX_DEBUG("conn worker bind conn, conn=%d, conn_ptr=%p", conn.id, address);
    return true;
}

// The socket that the connection was bound with leaves the event service: while a switch is under way
// the connection's own socket may be another. `count` is set to the number of connections that the
// worker has afterwards.
bool try_unbind(vyx_conn_worker_t& worker, const vyx_conn_t& conn, int& count) {
    Lock lock(worker.lock);
    Bindings& bound = worker.bound;
    const auto found =
        std::find_if(bound.begin(), bound.end(), [&](const Binding& b) { return b.conn.get() == &conn; });
    const bool was_bound = found != bound.end();
    if (was_bound) {
        vyx_serv_del_socket(*worker.serv, found->socket);
        *std::move(found + 1, bound.end(), found) = {};
        --bound.count;
    }
    count = bound.count;
    return was_bound;
}

Bindings take_bound(vyx_conn_worker_t& worker) {
    Lock lock(worker.lock);
    for (const Binding& binding : worker.bound) vyx_serv_del_socket(*worker.serv, binding.socket);
    return std::exchange(worker.bound, {});
}

}  // namespace

int vyx_conn_worker_init() {
    Pool& pool = immortal<Pool>();
    Lock lock(pool.lock);
    pool.open = true;
    return 0;
}

void vyx_conn_worker_release() {
    Pool& pool = immortal<Pool>();
    {
        Lock lock(pool.lock);
        pool.open = false;
    }
    // A closed pool starts no thread, so these need no lock; and a worker may want it to finish its pass.
    for (WorkerSlot& slot : pool.slots) slot.thread.request_stop();
    for (WorkerSlot& slot : pool.slots) slot.thread.stop(kStopWaitMs);

    // Connections that are still bound, when the pool goes before the context, are ended here rather
    // than dropped without a teardown.
    for (WorkerSlot& slot : pool.slots) {
        if (!slot.worker) continue;
        for (Binding& binding : take_bound(*slot.worker)) vyx_conn_disconnect(*binding.conn);
    }
    Lock lock(pool.lock);
    for (WorkerSlot& slot : pool.slots) slot.worker.reset();
}

int vyx_conn_worker_bind_conn(vyx_conn_t& conn, vyx_socket_t* socket) noexcept {
    Pool& pool = immortal<Pool>();
    Lock lock(pool.lock);
    if (!pool.open) return -1;
    const auto slots = pool.workers_for(conn.kind, socket->driver);
    for (int index = 0; index < kWorkersPerDriver; ++index) {
        if (!slots[index].worker && !start_worker(slots[index], socket->driver, index)) return -1;
        if (try_bind(*slots[index].worker, index, conn, socket)) return 0;
    }
    return -1;
}

int vyx_conn_worker_update_conn(vyx_conn_t& conn, vyx_socket_t* to) noexcept {
    VYX_DEBUG("conn worker update conn, conn=%d", conn.id);
    // The worker's reference goes with the unbind; the caller's keeps the connection meanwhile.
    vyx_conn_worker_unbind_conn(conn);
    return vyx_conn_worker_bind_conn(conn, to);
}

int vyx_conn_worker_unbind_conn(vyx_conn_t& conn) noexcept {
    Pool& pool = immortal<Pool>();
    Lock lock(pool.lock);
    int result = -1;
    int driver = 0;
    int index = 0;
    int count = 0;
    // A switch may have moved the connection to a worker of another driver than its socket's.
    for (; driver < kDriverCount && result != 0; ++driver) {
        const auto slots = pool.workers_for(conn.kind, driver);
        for (index = 0; index < kWorkersPerDriver && slots[index].worker; ++index) {
            if (try_unbind(*slots[index].worker, conn, count)) {
                result = 0;
                break;
            }
        }
    }
    VYX_DEBUG("conn worker unbind conn, conn=%d, ret=%d, g_conn_workers[%d][%d][%d].conn_num=%d", conn.id,
              result, conn.kind, driver - 1, index, count);
    return result;
}

}  // namespace vyx
