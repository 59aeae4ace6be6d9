// Lets a module's callbacks in while the module is registered, so that its release can keep its word:
// once the release has returned, none of them starts. Its owner opens and shuts it under a lock of its
// own, and waits with that lock let go.
#pragma once

#include <atomic>
#include <cstdint>

namespace vyx {

class CallbackGate {
public:
    void open() noexcept {
        ++openings_;
        open_ = true;
    }

    // Nothing enters after this. What it returns is for wait_until_left().
    uint32_t shut() noexcept {
        open_ = false;
        return openings_;
    }

    // Outside a callback, waits until whoever had entered before shut() has left, or until the gate has
    // been opened again. Inside one it returns at once: it might be waiting for itself.
    void wait_until_left(uint32_t shut_at) const noexcept;

private:
    friend class GateVisit;

    // Sequentially consistent, as a pair with shut(): either the visitor sees the gate shut, or shut()
    // sees the visitor.
    bool enter() noexcept {
        ++visitors_;
        if (open_) return true;
        --visitors_;
        return false;
    }
    void leave() noexcept { --visitors_; }

    std::atomic<bool> open_ = false;
    std::atomic<int> visitors_ = 0;
    std::atomic<uint32_t> openings_ = 0;
};

// One stay inside a gate, for the length of one callback from the connection layer.
class GateVisit {
public:
    explicit GateVisit(CallbackGate& gate) noexcept : gate_(gate), entered_(gate.enter()) {}
    ~GateVisit() {
        if (entered_) gate_.leave();
    }
    GateVisit(const GateVisit&) = delete;
    GateVisit& operator=(const GateVisit&) = delete;

    explicit operator bool() const { return entered_; }

private:
    CallbackGate& gate_;
    const bool entered_;
};

}  // namespace vyx
