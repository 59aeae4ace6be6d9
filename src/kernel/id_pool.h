#pragma once

#include <cstdint>

#include "kernel/chain.h"
#include "kernel/clock.h"
#include "kernel/obj_pool.h"

namespace vyx {

// A released id rests this long, so that a stale handle cannot reach a newer object.
constexpr uint64_t kIdReuseDelayMs = 10'000;

// An object pool for ids that others hold as handles. A released id is "deferred": it is no longer live,
// but it and its object stay until a purge finds that the delay has passed. So empty an object of
// whatever must not linger before releasing its id.
//
// Nothing here throws, and any int is safe as an id. The pool's owner does the locking.
template <class T>
class vyx_id_pool_t {
public:
    // The asked id or the lowest unused one, with a value-initialised object. A deferred id that is asked
    // for by number comes back with its object as it was. -1 when the id is live, or without memory.
    friend int vyx_id_pool_alloc(vyx_id_pool_t& pool, int id = kAnyId) {
        vyx_id_pool_purge(pool);
        if (vyx_id_pool_is_deferred(pool, id, /*remove=*/true)) return id;
        id = vyx_pool_alloc_id(pool.entries_, id);
        return vyx_pool_alloc_slot(pool.entries_, id) ? id : -1;
    }

    // Null unless the id is live.
    friend T* vyx_id_pool_get(const vyx_id_pool_t& pool, int id) {
        Entry* const entry = vyx_pool_get(pool.entries_, id);
        return entry && !entry->deferred ? &entry->object : nullptr;
    }

    // The object of the next higher live id, or null. `iterator` starts at -1 and is that id.
    friend T* vyx_id_pool_next(const vyx_id_pool_t& pool, int& iterator) {
        while (Entry* const entry = vyx_pool_next(pool.entries_, iterator)) {
            if (!entry->deferred) return &entry->object;
        }
        return nullptr;
    }

    // An id that is not live is ignored.
    friend void vyx_id_pool_release(vyx_id_pool_t& pool, int id) {
        Entry* const entry = vyx_pool_get(pool.entries_, id);
        if (!entry || entry->deferred) return;
        entry->deferred = true;
        entry->released_at = vyx_get_tick_ms();
        pool.deferred_.push_back(entry);
    }

    // With `remove`, a deferred id becomes live again.
    friend bool vyx_id_pool_is_deferred(vyx_id_pool_t& pool, int id, bool remove = false) {
        Entry* const entry = vyx_pool_get(pool.entries_, id);
        if (!entry || !entry->deferred) return false;
        if (remove) {
            pool.deferred_.remove(entry);
            entry->deferred = false;
        }
        return true;
    }

    // Frees the ids that have rested long enough, in the order of their release.
    friend void vyx_id_pool_purge(vyx_id_pool_t& pool) {
        while (Entry* const oldest = pool.deferred_.head()) {
            if (vyx_timer_expired(oldest->released_at, kIdReuseDelayMs) != 1) return;
            pool.deferred_.remove(oldest);
            vyx_pool_free_slot(pool.entries_, vyx_pool_index_of(pool.entries_, oldest));
        }
    }

    // Frees every id at once, live or deferred, and all memory.
    friend void vyx_id_pool_clear(vyx_id_pool_t& pool) {
        vyx_pool_clear(pool.entries_);
        pool.deferred_ = {};
    }

private:
    // The queue of deferred ids runs through the slots, so a release cannot fail and nothing is searched.
    struct Entry {
        Entry() : object() {}

        T object;
        bool deferred = false;
        uint64_t released_at = 0;
        Entry* prev = nullptr;
        Entry* next = nullptr;
    };

    vyx_obj_pool_t<Entry> entries_;
    Chain<Entry> deferred_;  // oldest first
};

}  // namespace vyx
