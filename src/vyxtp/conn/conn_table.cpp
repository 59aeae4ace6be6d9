// The handle table: from the id that the application holds to a connection that stays alive.

#include <algorithm>
#include <array>
#include <memory>

#include "kernel/id_pool.h"
#include "kernel/owned.h"
#include "vyxtp/conn/conn_internal.h"

namespace vyx {
namespace {

// The table holds no reference: a connection leaves it when it ends or when its last reference goes.
// Its id then rests in the pool, so that a stale handle cannot reach a newer connection.
struct ConnTable {
    vyx_mutex_t lock;
    vyx_id_pool_t<vyx_conn_t*> ids;
    bool open = false;

    // A clear frees the resting ids with the rest of the pool. So for the same delay afterwards, new ids
    // start above every id that had been given out before it.
    int high_water = -1;
    int resting_below = 0;
    uint64_t cleared_at = 0;

    int alloc_id() {
        int id = kAnyId;
        if (resting_below > 0 && vyx_timer_expired(cleared_at, kIdReuseDelayMs) != 1) {
            id = resting_below;
            while (vyx_id_pool_get(ids, id) || vyx_id_pool_is_deferred(ids, id)) ++id;
        }
        id = vyx_id_pool_alloc(ids, id);
        high_water = std::max(high_water, id);
        return id;
    }
};

std::atomic<uint32_t> g_last_serial = 0;

ConnTable& table_of(int kind) {
    return immortal<std::array<ConnTable, kKindCount>>()[kind];
}

vyx_conn_t* find(ConnTable& table, int conn_id, int64_t serial) {
    vyx_conn_t** slot = vyx_id_pool_get(table.ids, conn_id);
    return slot && (serial < 0 || (*slot)->serial == serial) ? *slot : nullptr;
}

void vyx_conn_release(vyx_conn_t* conn) {
    VYX_DEBUG("conn release, conn=%d, conn_ptr=%p", conn->id, static_cast<void*>(conn));
    // Its sockets go with it. A reliable-UDP one is named, as the library keeps it a while after.
    if (conn->socket && conn->socket->driver == kDriverUdt) {
        VYX_DEBUG("conn release, close conn socket, conn=%d, handle = %d", conn->id,
                  static_cast<int>(conn->socket->handle));
    }
    if (conn->pending_socket && conn->pending_socket->driver == kDriverUdt) {
        VYX_DEBUG("conn release, close conn new socket, conn=%d, handle = %d", conn->id,
                  static_cast<int>(conn->pending_socket->handle));
    }
    delete conn;
}

}  // namespace

void vyx_conn_table_open(int kind) {
    ConnTable& table = table_of(kind);
    Lock lock(table.lock);
    table.open = true;
}

void vyx_conn_table_close(int kind) {
    ConnTable& table = table_of(kind);
    Lock lock(table.lock);
    table.open = false;
}

void vyx_conn_table_clear(int kind) {
    ConnTable& table = table_of(kind);
    Lock lock(table.lock);
    vyx_id_pool_clear(table.ids);
    table.resting_below = table.high_water + 1;
    table.cleared_at = vyx_get_tick_ms();
}

ConnRef::ConnRef(vyx_conn_t& conn) : conn_(&conn) {
    Lock lock(table_of(conn.kind).lock);
    ++conn.references;
}

ConnRef vyx_conn_alloc() noexcept {
    return vyx_conn_alloc(kKindAdk);
}

ConnRef vyx_conn_alloc(int kind) noexcept try {
    if (kind < 0 || kind >= kKindCount) return {};
    auto conn = std::make_unique<vyx_conn_t>();
    conn->kind = kind;

    ConnTable& table = table_of(conn->kind);
    Lock lock(table.lock);
    conn->id = table.open ? table.alloc_id() : -1;
    if (conn->id < 0) return {};
    conn->serial = ++g_last_serial;
    conn->listed = true;
    *vyx_id_pool_get(table.ids, conn->id) = conn.get();
    return ConnRef(*conn.release());
} catch (const std::bad_alloc&) {
    return {};
}

ConnRef vyx_conn_get(int kind, int conn_id, int64_t serial) {
    ConnTable& table = table_of(kind);
    Lock lock(table.lock);
    vyx_conn_t* conn = find(table, conn_id, serial);
    return conn ? ConnRef(*conn) : ConnRef();
}

bool vyx_conn_exists(int kind, int conn_id, int64_t serial) {
    ConnTable& table = table_of(kind);
    Lock lock(table.lock);
    return find(table, conn_id, serial) != nullptr;
}

ConnRef vyx_conn_next(int kind, int& at) {
    ConnTable& table = table_of(kind);
    Lock lock(table.lock);
    vyx_conn_t** slot = vyx_id_pool_next(table.ids, at);
    return slot ? ConnRef(**slot) : ConnRef();
}

void vyx_conn_unlist(vyx_conn_t& conn) {
    ConnTable& table = table_of(conn.kind);
    Lock lock(table.lock);
    if (std::exchange(conn.listed, false)) vyx_id_pool_release(table.ids, conn.id);
}

void vyx_conn_put(vyx_conn_t* conn) {
    if (!conn) return;
    {
        Lock lock(table_of(conn->kind).lock);
        if (--conn->references > 0) return;
        vyx_conn_unlist(*conn);
    }
    vyx_conn_release(conn);
}

}  // namespace vyx
