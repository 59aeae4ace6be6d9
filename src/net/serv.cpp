#include "net/serv.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "kernel/clock.h"
#include "kernel/thread.h"

namespace vyx {
namespace {

// However busy the sockets are, the timers are looked at no more often than this.
constexpr uint64_t kTimerPassIntervalMs = 10;

// So that a burst of time-outs cannot keep the sockets waiting. The rest fire in later passes.
constexpr int kMaxTimersPerPass = 32;

// Names one registration, and is never used again. A socket's address and handle cannot do that: while a
// pass waits, another thread may close the socket and open a new one that gets both.
using EntryId = uint64_t;

struct Entry {
    EntryId id;
    vyx_socket_t* socket;  // only ever compared, and handed to the callbacks
    vyx_socket_t polled;   // a copy, which outlives the socket
    vyx_serv_callbacks_t callbacks;
    uint64_t deadline_ms;
};

// What a pass waits for. It lives on the pass's stack, out of reach of the callbacks.
struct Snapshot {
    std::array<EntryId, kMaxPolledSockets> ids;
    std::array<vyx_socket_poll_item_t, kMaxPolledSockets> items;
    size_t count = 0;
};

}  // namespace

struct vyx_serv_t {
    Lock lock() { return mutex ? Lock(*mutex) : Lock(); }

    // Oldest first, and so in the order of their ids.
    std::span<Entry> entries() { return {storage.data(), count}; }

    Entry* find(const vyx_socket_t* socket) {
        for (Entry& entry : entries()) {
            if (entry.socket == socket) return &entry;
        }
        return nullptr;
    }

    // The entries from `id` on.
    std::span<Entry> entries_from(EntryId id) {
        const auto all = entries();
        return {std::ranges::lower_bound(all, id, {}, &Entry::id), all.end()};
    }

    std::optional<vyx_mutex_t> mutex;
    std::array<Entry, kMaxPolledSockets> storage{};
    size_t count = 0;
    EntryId next_id = 0;
    uint64_t last_timer_pass_ms = 0;
    // Counted under the lock: a wait begins with the snapshot that it waits on.
    uint64_t polls_begun = 0;
    uint64_t polls_ended = 0;
};

namespace {

template <class Change>
int change_entry(vyx_serv_t& serv, const vyx_socket_t* socket, Change change) {
    const Lock lock = serv.lock();
    Entry* entry = serv.find(socket);
    if (!entry) return -1;
    change(*entry);
    return 0;
}

// Each snapshot is waited on once, and end_poll() follows.
Snapshot take_snapshot(vyx_serv_t& serv) {
    Snapshot snapshot;
    const Lock lock = serv.lock();
    ++serv.polls_begun;
    for (const Entry& entry : serv.entries()) {
        snapshot.ids[snapshot.count] = entry.id;
        snapshot.items[snapshot.count++] = {entry.polled, entry.callbacks.on_read != nullptr,
                                            entry.callbacks.on_write != nullptr};
    }
    return snapshot;
}

// As soon as the wait has returned: the system has then let go of the sockets it waited on.
void end_poll(vyx_serv_t& serv) {
    const Lock lock = serv.lock();
    ++serv.polls_ended;
}

std::optional<Entry> current_entry(vyx_serv_t& serv, EntryId id) {
    const Lock lock = serv.lock();
    const auto entries = serv.entries_from(id);
    if (entries.empty() || entries.front().id != id) return std::nullopt;
    return entries.front();
}

// The entry is read afresh for each call, since the call before may have changed or removed it.
void call_io(vyx_serv_t& serv, EntryId id, vyx_serv_io_proc_t vyx_serv_callbacks_t::*which) {
    const auto entry = current_entry(serv, id);
    if (entry && entry->callbacks.*which) (entry->callbacks.*which)(entry->socket, entry->callbacks.user);
}

// Returns the number of callbacks that were due.
int dispatch(vyx_serv_t& serv, EntryId id, const vyx_socket_poll_item_t& ready) {
    if (ready.read) call_io(serv, id, &vyx_serv_callbacks_t::on_read);
    if (ready.write) call_io(serv, id, &vyx_serv_callbacks_t::on_write);
    return ready.read + ready.write;
}

// Windows fails the whole wait when one socket has been closed meanwhile. That is not the owner's failure.
int idle_result(vyx_serv_t& serv, const Snapshot& snapshot, int result) {
    const auto removed = [&](EntryId id) { return !current_entry(serv, id); };
    return result < 0 && std::any_of(snapshot.ids.begin(), snapshot.ids.begin() + snapshot.count, removed)
               ? 0
               : result;
}

bool start_timer_pass(vyx_serv_t& serv) {
    const Lock lock = serv.lock();
    return vyx_timer_expired(serv.last_timer_pass_ms, kTimerPassIntervalMs) == 1;
}

// Timers are taken one at a time, just before they fire. So one that an earlier callback has moved,
// cleared, given other callbacks or removed with its socket is seen as it is now.
std::optional<Entry> take_due_timer(vyx_serv_t& serv, EntryId from, uint64_t now) {
    const Lock lock = serv.lock();
    for (Entry& entry : serv.entries_from(from)) {
        if (entry.deadline_ms == 0 || entry.deadline_ms > now) continue;
        entry.deadline_ms = 0;
        if (entry.callbacks.on_timer) return entry;
    }
    return std::nullopt;
}

}  // namespace

vyx_serv_ptr vyx_serv_create(bool with_lock) {
    vyx_serv_ptr serv(new (std::nothrow) vyx_serv_t);
    if (serv && with_lock) serv->mutex.emplace();
    return serv;
}

void vyx_serv_destroy(vyx_serv_t* serv) {
    delete serv;
}

int vyx_serv_add_socket(vyx_serv_t& serv, vyx_socket_t* socket, const vyx_serv_callbacks_t& callbacks) {
    const Lock lock = serv.lock();
    if (serv.find(socket)) return 0;
    if (!socket || serv.count == serv.storage.size()) return -1;
    serv.storage[serv.count++] = {serv.next_id++, socket, *socket, callbacks, 0};
    return 0;
}

int vyx_serv_set_socket_cbs(vyx_serv_t& serv, vyx_socket_t* socket, const vyx_serv_callbacks_t& callbacks) {
    return change_entry(serv, socket, [&](Entry& entry) { entry.callbacks = callbacks; });
}

int vyx_serv_del_socket(vyx_serv_t& serv, vyx_socket_t* socket) {
    return change_entry(serv, socket, [&](Entry& entry) {
        std::copy(&entry + 1, serv.storage.data() + serv.count, &entry);
        --serv.count;
    });
}

int vyx_serv_set_timer(vyx_serv_t& serv, vyx_socket_t* socket, int timer, uint64_t deadline_ms) {
    if (timer != 0) return -1;
    return change_entry(serv, socket, [&](Entry& entry) { entry.deadline_ms = deadline_ms; });
}

size_t vyx_serv_socket_count(vyx_serv_t& serv) {
    const Lock lock = serv.lock();
    return serv.count;
}

int vyx_serv_poll_first(vyx_serv_t& serv, int ms) {
    Snapshot snapshot = take_snapshot(serv);
    if (snapshot.count == 0) {
        end_poll(serv);
        return -1;
    }
    auto& item = snapshot.items.front();
    const int ready = vyx_socket_poll(&item.socket, item.read ? &item.read : nullptr,
                                      item.write ? &item.write : nullptr, ms);
    end_poll(serv);
    if (ready < 1) return idle_result(serv, snapshot, ready);
    dispatch(serv, snapshot.ids.front(), item);
    return 1;
}

int vyx_serv_poll(vyx_serv_t& serv, int ms) {
    Snapshot snapshot = take_snapshot(serv);
    const int ready = vyx_socket_pollv({snapshot.items.data(), snapshot.count}, ms);
    end_poll(serv);
    if (ready < 1) return idle_result(serv, snapshot, ready);
    int due = 0;
    for (size_t i = 0; i < snapshot.count; ++i) due += dispatch(serv, snapshot.ids[i], snapshot.items[i]);
    return due;
}

bool vyx_serv_wait_polls_done(vyx_serv_t& serv, int limit_ms) {
    if (!serv.mutex) return true;
    uint64_t begun = 0;
    {
        const Lock lock = serv.lock();
        begun = serv.polls_begun;
    }
    return vyx_wait_until(
        [&] {
            const Lock lock = serv.lock();
            return serv.polls_ended >= begun;
        },
        limit_ms, 1);
}

void vyx_serv_proc_timers(vyx_serv_t& serv) {
    if (!start_timer_pass(serv)) return;
    const uint64_t now = vyx_get_tick_ms();
    EntryId from = 0;
    for (int fired = 0; fired < kMaxTimersPerPass; ++fired) {
        const auto entry = take_due_timer(serv, from, now);
        if (!entry) return;
        from = entry->id + 1;
        entry->callbacks.on_timer(entry->socket, 0, entry->callbacks.user);
    }
}

int vyx_serv_run_pass(vyx_serv_t& serv, int ms) {
    const int result =
        vyx_serv_socket_count(serv) == 1 ? vyx_serv_poll_first(serv, ms) : vyx_serv_poll(serv, ms);
    vyx_serv_proc_timers(serv);
    return result;
}

}  // namespace vyx
