#include "client/services/live_timeouts.h"

#include <algorithm>
#include <utility>

#include "kernel/clock.h"
#include "kernel/log.h"

namespace vyx {

LiveTimeouts::Entry* LiveTimeouts::find(int conn, int stream) {
    const auto found = std::ranges::find_if(
        entries_, [&](const Entry& entry) { return entry.stream == stream && entry.conn == conn; });
    return found == entries_.end() ? nullptr : &*found;
}

void LiveTimeouts::watch(int conn, int stream) {
    Lock lock(lock_);
    if (Entry* entry = find(0, 0)) *entry = {conn, stream, vyx_get_tick_ms(), false};
}

void LiveTimeouts::forget(int conn, int stream) {
    Lock lock(lock_);
    if (Entry* entry = find(conn, stream)) *entry = {};
}

void LiveTimeouts::forget_conn(int conn) {
    Lock lock(lock_);
    for (Entry& entry : entries_) {
        if (entry.stream > 0 && entry.conn == conn) entry = {};
    }
}

void LiveTimeouts::clear() {
    Lock lock(lock_);
    entries_.fill({});
}

void LiveTimeouts::refresh(int conn, int stream) {
    Lock lock(lock_);
    if (Entry* entry = find(conn, stream)) entry->last_data_ms = vyx_get_tick_ms();
}

bool LiveTimeouts::first_key_frame(int conn, int stream) {
    Lock lock(lock_);
    Entry* entry = find(conn, stream);
    return entry && !std::exchange(entry->key_frame_seen, true);
}

bool LiveTimeouts::watches(int conn, int stream) {
    Lock lock(lock_);
    return stream > 0 && find(conn, stream) != nullptr;
}

void LiveTimeouts::check() {
    Lock lock(lock_);
    for (Entry& entry : entries_) {
        if (entry.stream > 0 && vyx_timer_expired(entry.last_data_ms, kLiveDataTimeoutMs) > 0) {
            VYX_DEBUG("stream service data timeout, conn=%d, stream=%d", entry.conn, entry.stream);
        }
    }
}

}  // namespace vyx
