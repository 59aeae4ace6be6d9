#include "udt/minmax.h"

#include <functional>

namespace VYX_UDT {

template <class Better>
uint32_t CMinMax::running(uint32_t window, Sample sample, Better better_or_equal) {
    // A new best, or nothing left inside the window: start over from this sample.
    if (better_or_equal(sample.v, m_s[0].v) || sample.t - m_s[2].t > window) {
        reset(sample.t, sample.v);
        return sample.v;
    }
    if (better_or_equal(sample.v, m_s[1].v)) {
        m_s[1] = m_s[2] = sample;
    } else if (better_or_equal(sample.v, m_s[2].v)) {
        m_s[2] = sample;
    }
    return subwinUpdate(window, sample);
}

uint32_t CMinMax::runningMax(uint32_t window, uint32_t t, uint32_t v) {
    return running(window, {t, v}, std::greater_equal<uint32_t>());
}

uint32_t CMinMax::runningMin(uint32_t t, uint32_t v) {
    return running(kMinWindow, {t, v}, std::less_equal<uint32_t>());
}

// Ages the samples: when the best has left the window the next ones move up, and a second or third
// choice that has not changed for a quarter or half window is refreshed from the newest sample, so
// that a successor is always at hand.
uint32_t CMinMax::subwinUpdate(uint32_t window, Sample sample) {
    const uint32_t dt = sample.t - m_s[0].t;
    if (dt > window) {
        m_s[0] = m_s[1];
        m_s[1] = m_s[2];
        m_s[2] = sample;
        if (sample.t - m_s[0].t > window) {
            m_s[0] = m_s[1];
            m_s[1] = sample;
            m_s[2] = sample;
        }
    } else if (m_s[1].t == m_s[0].t && dt > window / 4) {
        m_s[1] = m_s[2] = sample;
    } else if (m_s[2].t == m_s[1].t && dt > window / 2) {
        m_s[2] = sample;
    }
    return m_s[0].v;
}

}  // namespace VYX_UDT
