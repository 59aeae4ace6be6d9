// How a connection ends.

#include <new>
#include <vector>

#include "kernel/owned.h"
#include "vyxtp/conn/conn_dispatch.h"
#include "vyxtp/conn/conn_internal.h"
#include "vyxtp/conn/conn_worker.h"

namespace vyx {
namespace {

// The set-up thread looks at its flag every 100 ms; only a slow callback keeps it this long.
constexpr int kSetupThreadWaitMs = 5000;

// Runs once, when the gate is shut and empty: no other thread drives the connection, or ever will.
void tear_down(vyx_conn_t& conn) noexcept {
    const CallbackScope scope;
    if (conn.session) {
        // Unbound by what it was bound with: in the middle of a switch that is the new path's socket,
        // not yet the connection's own. A temporary connection is bound to no worker.
        if (!conn.temporary) vyx_conn_worker_unbind_conn(conn);
        vyx_vyxtp_disconnect(*conn.session, conn.last_error);
        vyx_vyxtp_clear(*conn.session);
    }
    // Closed here, not with the last reference, which a busy worker may hold for a while yet.
    conn.socket.reset();
    {
        Lock lock(conn.lock);
        conn.pending_socket.reset();
    }
    if (conn.started) {
        VYX_INFO("vyxtp disconnect, conn=%d", conn.id);
        tell_services(conn, 0, "", Telling::kTeardown);
    }
    vyx_conn_unlist(conn);
    conn.gate.mark_torn_down();
}

// Makes everyone who is waiting on the connection's behalf give up.
void stop_running(vyx_conn_t& conn) {
    conn.running.stop();
    if (vyx_vyxtp_ctx_t* session = session_of(conn)) vyx_vyxtp_abort_rpcs(*session);
}

vyx_thread_ptr take_setup_thread(vyx_conn_t& conn) {
    Lock lock(conn.lock);
    return std::move(conn.setup_thread);
}

// Set-up threads that a close made from a callback could not wait for. The context's release waits for
// them, so that none runs on after it; those that have ended are let go on the way.
struct OrphanedThreads {
    vyx_mutex_t lock;
    std::vector<vyx_thread_ptr> threads;
};

OrphanedThreads& orphans() {
    return immortal<OrphanedThreads>();
}

void adopt(vyx_thread_ptr thread) noexcept {
    if (!thread) return;
    OrphanedThreads& orphaned = orphans();
    Lock lock(orphaned.lock);
    std::erase_if(orphaned.threads, [](vyx_thread_ptr& other) {
        return vyx_thread_ended(other.get()) && vyx_thread_join(std::move(other), 0);
    });
    try {
        orphaned.threads.push_back(std::move(thread));
    } catch (const std::bad_alloc&) {
        // Left to end by itself: it has been told to stop, and only logs on its way out.
    }
}

}  // namespace

ConnVisit::~ConnVisit() {
    if (entered_ && conn_.gate.leave()) tear_down(conn_);
}

void _vyx_conn_end_worker(vyx_conn_t& conn) noexcept {
    stop_running(conn);
    if (conn.gate.shut()) tear_down(conn);
}

void vyx_conn_disconnect(vyx_conn_t& conn) noexcept {
    if (CallbackScope::active()) {
        adopt(take_setup_thread(conn));
        _vyx_conn_end_worker(conn);
        return;
    }
    // The gate stays open a little longer, so that a connect that is cut short can still report it.
    stop_running(conn);
    vyx_thread_join(take_setup_thread(conn), kSetupThreadWaitMs);
    _vyx_conn_end_worker(conn);
    conn.gate.wait_until_torn_down();
}

void vyx_conn_join_orphaned_setup_threads() {
    std::vector<vyx_thread_ptr> threads;
    {
        OrphanedThreads& orphaned = orphans();
        Lock lock(orphaned.lock);
        threads.swap(orphaned.threads);
    }
    for (vyx_thread_ptr& thread : threads) vyx_thread_join(std::move(thread), kSetupThreadWaitMs);
}

int vyx_conn_set_relay_over_duration(uint32_t relay_session, std::string_view relay_host) {
    for (int at = -1; const ConnRef conn = vyx_conn_next(kKindAdk, at);) {
        Lock lock(conn->lock);
        if (conn->relayed && conn->relay_session == relay_session && conn->relay_host == relay_host) {
            conn->relay_over_duration = true;
            return 0;
        }
    }
    return -1;
}

}  // namespace vyx
