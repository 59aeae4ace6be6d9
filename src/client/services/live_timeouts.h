// Which live streams have gone silent. The time-out checker runs on the client worker's thread; the
// data path refreshes its stream's entry on the connection's thread. The table's lock is a leaf.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/thread.h"

namespace vyx {

// The checker logs a stream that has sent nothing for this long, and again after as long again.
constexpr uint64_t kLiveDataTimeoutMs = 10'000;

class LiveTimeouts {
public:
    // Watches a stream that has started; with every entry in use it goes unwatched.
    void watch(int conn, int stream);
    void forget(int conn, int stream);
    void forget_conn(int conn);
    void clear();

    // A message of the stream has parsed.
    void refresh(int conn, int stream);
    // True for the stream's first key frame, false for the ones after and for an unwatched stream.
    bool first_key_frame(int conn, int stream);

    // The checker's pass.
    void check();

    bool watches(int conn, int stream);

private:
    struct Entry {
        int conn = 0;
        int stream = 0;  // 0: free
        uint64_t last_data_ms = 0;
        bool key_frame_seen = false;
    };

    // The most streams that one client watches at once.
    static constexpr size_t kEntries = 256;

    Entry* find(int conn, int stream);

    vyx_mutex_t lock_;
    std::array<Entry, kEntries> entries_{};
};

}  // namespace vyx
