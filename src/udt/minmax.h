// A windowed minimum or maximum kept in three samples: the best value of the window and the best of
// its later parts, which take over as the older ones leave the window. Constant space and time, at the
// price of an estimate that may hold a value up to a window old.
#pragma once

#include <array>
#include <cstdint>

namespace VYX_UDT {

class CMinMax {
public:
    struct Sample {
        uint32_t t = 0;  // in the caller's unit: rounds, seconds...
        uint32_t v = 0;

        bool operator==(const Sample&) const = default;
    };

    // The window of the minimum filter, in its time unit.
    static constexpr uint32_t kMinWindow = 300;

    // All three samples become {t, v}.
    void reset(uint32_t t, uint32_t v) { m_s.fill({t, v}); }

    // Each feeds one sample and returns the best value. Times and values compare unsigned, and a time
    // difference is taken modulo 2^32.
    uint32_t runningMax(uint32_t window, uint32_t t, uint32_t v);
    uint32_t runningMin(uint32_t t, uint32_t v);

    uint32_t get() const { return m_s[0].v; }
    const std::array<Sample, 3>& samples() const { return m_s; }

private:
    template <class Better>
    uint32_t running(uint32_t window, Sample sample, Better better_or_equal);
    uint32_t subwinUpdate(uint32_t window, Sample sample);

    std::array<Sample, 3> m_s{};  // best, second best, third best
};

}  // namespace VYX_UDT
