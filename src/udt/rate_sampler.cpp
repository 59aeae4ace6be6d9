#include "udt/rate_sampler.h"

#include <algorithm>
#include <limits>

#include "udt/cc_clock.h"

namespace VYX_UDT {
namespace {

using vyx::Lock;

// An RTT below this is a measuring artefact of the timer, not the path.
constexpr int32_t kMinRTTSampleUs = 1000;
// Below this minimum RTT the send and ACK intervals are of the order of the timer's own granularity,
// and they are shortened so as not to understate the rate.
constexpr uint32_t kShortRTTUs = 5000;
constexpr uint32_t kNoRTT = 0xFFFFFFFF;

int32_t clamp_to_int32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void CRateSampler::init() {
    Lock lock(m_Lock);
    m_ullFirstSentTime = m_ullDeliveredTime = m_ullDelivered = m_ullAppLimited = m_ullLost = 0;
    m_iNewlyDelivered = m_iInFlight = 0;
    m_MinRTT.reset(0, kNoRTT);
    m_ullNow = cc_time_us();
}

void CRateSampler::onPktSent(uint32_t in_flight, CDeliveryRecord& record, uint64_t now) {
    Lock lock(m_Lock);
    // Nothing in flight: a new send phase, which must not be measured against the idle time before it.
    if (in_flight < 1) m_ullFirstSentTime = m_ullDeliveredTime = now;
    record.m_ullSentTime = now;
    record.m_ullFirstSentTime = m_ullFirstSentTime;
    record.m_bAppLimited = m_ullAppLimited != 0;
    record.m_ullDelivered = m_ullDelivered;
    record.m_ullDeliveredTime = m_ullDeliveredTime;
    ++record.m_iTransmissions;
}

bool CRateSampler::updateDelivered(uint64_t received, uint64_t now) {
    Lock lock(m_Lock);
    m_ullNow = now;
    if (received <= m_ullDelivered) return false;
    m_ullDelivered = received;
    m_ullDeliveredTime = now;
    return true;
}

CRateSample CRateSampler::startSample(uint32_t prior_in_flight) {
    Lock lock(m_Lock);
    m_iNewlyDelivered = 0;
    return CRateSample{.prior_in_flight = prior_in_flight};
}

void CRateSampler::onPktDelivered(CDeliveryRecord& record, CRateSample& sample, bool reported) {
    Lock lock(m_Lock);
    if (record.m_bAcked || record.m_bReported) return;
    (reported ? record.m_bReported : record.m_bAcked) = true;
    ++m_iNewlyDelivered;

    // A packet sent more than once cannot tell which of its copies the peer answered.
    if (record.m_iTransmissions == 1 && sample.rtt < 0) {
        sample.rtt = m_ullNow > record.m_ullSentTime
                         ? std::max(clamp_to_int32(static_cast<int64_t>(m_ullNow - record.m_ullSentTime)),
                                    kMinRTTSampleUs)
                         : -1;
    }
    // The sample is measured from the packet that was sent last, since it saw the newest count.
    if (sample.prior_delivered == 0 || record.m_ullDelivered > sample.prior_delivered) {
        sample.prior_delivered = record.m_ullDelivered;
        sample.prior_time = record.m_ullDeliveredTime;
        sample.app_limited = record.m_bAppLimited;
        sample.interval = static_cast<int32_t>(record.m_ullSentTime - record.m_ullFirstSentTime);
        m_ullFirstSentTime = record.m_ullSentTime;
    }
    record.m_ullDeliveredTime = 0;
}

void CRateSampler::genSample(uint32_t delivered, int32_t losses, CRateSample& sample) {
    Lock lock(m_Lock);
    if (m_ullAppLimited != 0 && m_ullDelivered > m_ullAppLimited) m_ullAppLimited = 0;
    sample.losses = losses;
    sample.acked = delivered;
    if (sample.prior_time == 0) {
        sample.delivered = sample.interval = -1;
        return;
    }
    sample.delivered = clamp_to_int32(static_cast<int64_t>(m_ullDelivered - sample.prior_delivered));
    // The slower of sending and acknowledging bounds the rate: a burst acknowledged at once says
    // nothing about the link, nor does a burst sent at once.
    const int64_t ack_interval = static_cast<int64_t>(m_ullNow - sample.prior_time);
    sample.interval = clamp_to_int32(std::max<int64_t>(sample.interval, ack_interval));
    // Faster than the minimum RTT allows: the timing is off, not the link.
    const uint32_t min_rtt = m_MinRTT.get();
    if (sample.interval < static_cast<int32_t>(min_rtt)) sample.interval = -1;
    if (min_rtt < kShortRTTUs && sample.interval > 0) {
        sample.interval = static_cast<int32_t>(int64_t{sample.interval} * 2 / 3);
    }
}

void CRateSampler::checkAppLimited(uint32_t in_flight, double cwnd, bool nothing_lost) {
    Lock lock(m_Lock);
    if (in_flight < cwnd && nothing_lost) markAppLimited(in_flight);
}

void CRateSampler::markAppLimited() {
    Lock lock(m_Lock);
    markAppLimited(m_iInFlight);
}

void CRateSampler::markAppLimited(uint32_t in_flight) {
    // Never 0, which means not limited.
    m_ullAppLimited = std::max<uint64_t>(m_ullDelivered + in_flight, 1);
}

void CRateSampler::resetMinRTT(uint32_t t) {
    Lock lock(m_Lock);
    m_MinRTT.reset(t, kNoRTT);
}

uint32_t CRateSampler::updateMinRTT(uint32_t t, uint32_t rtt_us) {
    Lock lock(m_Lock);
    return m_MinRTT.runningMin(t, rtt_us);
}

uint32_t CRateSampler::getMinRTT() const {
    Lock lock(m_Lock);
    return m_MinRTT.get();
}

void CRateSampler::setInFlight(uint32_t in_flight) {
    Lock lock(m_Lock);
    m_iInFlight = in_flight;
}

void CRateSampler::addLost(uint64_t count) {
    Lock lock(m_Lock);
    m_ullLost += count;
}

uint64_t CRateSampler::getDelivered() const {
    Lock lock(m_Lock);
    return m_ullDelivered;
}

uint64_t CRateSampler::getDeliveredTime() const {
    Lock lock(m_Lock);
    return m_ullDeliveredTime;
}

uint64_t CRateSampler::getAppLimited() const {
    Lock lock(m_Lock);
    return m_ullAppLimited;
}

uint32_t CRateSampler::getNewlyDelivered() const {
    Lock lock(m_Lock);
    return m_iNewlyDelivered;
}

uint32_t CRateSampler::getInFlight() const {
    Lock lock(m_Lock);
    return m_iInFlight;
}

uint64_t CRateSampler::getLost() const {
    Lock lock(m_Lock);
    return m_ullLost;
}

}  // namespace VYX_UDT
