#pragma once

#include <atomic>

#include "platform/thread.h"

namespace vyx {

// Decides when a connection can be torn down, and by whom, with no lock that a callback could run under.
//
// A thread is inside the gate while it works for the connection. Closing shuts the gate: nobody enters
// after that. Exactly one call, the one that finds the gate both shut and empty, returns true, and its
// caller then has the connection to itself.
class ConnGate {
public:
    [[nodiscard]] bool enter() {
        unsigned state = state_;
        while (!(state & kShut)) {
            if (state_.compare_exchange_weak(state, state + kVisitor)) return true;
        }
        return false;
    }

    [[nodiscard]] bool leave() { return state_.fetch_sub(kVisitor) == (kVisitor | kShut); }
    [[nodiscard]] bool shut() { return state_.fetch_or(kShut) == 0; }

    bool is_open() const { return !(state_ & kShut); }

    void mark_torn_down() { torn_down_.set(); }
    void wait_until_torn_down() const { torn_down_.wait(); }

private:
    static constexpr unsigned kShut = 1;
    static constexpr unsigned kVisitor = 2;  // the bits above kShut count them

    std::atomic<unsigned> state_ = 0;
    platform::Event torn_down_;
};

}  // namespace vyx
