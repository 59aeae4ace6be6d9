// Delivery-rate sampling for BBR. The peer counts the data packets it receives and reports the count
// in its ACKs and NAKs; the sampler stamps every packet sent with that count and the time it last
// grew, and when packets turn out delivered it compares the stamps of the newest one with the current
// count: so many packets over so long.
#pragma once

#include <cstdint>

#include "kernel/thread.h"
#include "udt/delivery.h"
#include "udt/minmax.h"

namespace VYX_UDT {

// One sample, built on the stack for one ACK or NAK. Start it with CRateSampler::startSample.
struct CRateSample {
    uint64_t prior_time = 0;  // delivered time stamped on the newest delivered packet; 0 = none usable
    uint64_t prior_delivered = 0;
    int32_t delivered = -1;  // packets delivered over the interval, -1 if invalid
    int32_t interval = -1;   // us, -1 if invalid
    int32_t rtt = -1;        // us, from a delivered packet that was sent once; -1 if none
    int32_t losses = 0;      // 1 for a NAK
    uint32_t acked = 0;      // newly delivered by this ACK or NAK
    uint32_t prior_in_flight = 0;
    bool app_limited = false;
};

// One per connection. The send thread stamps packets, the application's thread marks the sender
// application-limited, and the receive thread feeds reports and builds samples; a lock of its own,
// never held while calling out, keeps their views of the counts and of the records consistent.
class CRateSampler {
public:
    // All counts and times 0, an empty minimum-RTT filter, and now = the library clock.
    void init();

    // A data packet goes out, new or again; `in_flight` includes it.
    void onPktSent(uint32_t in_flight, CDeliveryRecord& record, uint64_t now);

    // A peer's report: its received count and when it arrived. True when the delivered count grew.
    bool updateDelivered(uint64_t received, uint64_t now);

    // A sample for one ACK or NAK, the newly-delivered count restarting at 0.
    CRateSample startSample(uint32_t prior_in_flight);
    // The packet of `record` is acknowledged (reported = false) or shown received by a loss report.
    // Each packet counts once.
    void onPktDelivered(CDeliveryRecord& record, CRateSample& sample, bool reported);
    // Finishes `sample` with the count the ACK or NAK delivered and its losses (0 or 1).
    void genSample(uint32_t delivered, int32_t losses, CRateSample& sample);

    // Called when the send buffer ran empty: with room in the window and nothing to resend, the sender
    // is application-limited until the packets in flight are delivered.
    void checkAppLimited(uint32_t in_flight, double cwnd, bool nothing_lost);
    // The sender is application-limited until what is in flight now is delivered.
    void markAppLimited();

    // The connection's minimum RTT: time in seconds since the connection started, value in us.
    void resetMinRTT(uint32_t t);
    uint32_t updateMinRTT(uint32_t t, uint32_t rtt_us);
    uint32_t getMinRTT() const;

    void setInFlight(uint32_t in_flight);
    void addLost(uint64_t count);

    uint64_t getDelivered() const;
    uint64_t getDeliveredTime() const;
    uint64_t getAppLimited() const;
    uint32_t getNewlyDelivered() const;
    uint32_t getInFlight() const;
    uint64_t getLost() const;

private:
    void markAppLimited(uint32_t in_flight);

    mutable vyx::vyx_mutex_t m_Lock;
    uint64_t m_ullFirstSentTime = 0;
    uint64_t m_ullDeliveredTime = 0;
    uint64_t m_ullDelivered = 0;
    uint64_t m_ullAppLimited = 0;  // 0, or the delivered count that ends the application-limited time
    uint32_t m_iNewlyDelivered = 0;
    uint64_t m_ullLost = 0;
    CMinMax m_MinRTT;
    uint32_t m_iInFlight = 0;
    uint64_t m_ullNow = 0;
};

}  // namespace VYX_UDT
