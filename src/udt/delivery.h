// What the send buffer keeps of each packet for BBR's delivery-rate sampler, which fills it when the
// packet is sent and reads it when the packet is acknowledged or reported received.
#pragma once

#include <cstdint>

namespace VYX_UDT {

struct CDeliveryRecord {
    uint64_t m_ullSentTime = 0;       // microseconds of the latest transmission
    uint64_t m_ullFirstSentTime = 0;  // the sampler's first-sent time then
    bool m_bAppLimited = false;       // the sampler's application-limited mark then
    uint64_t m_ullDelivered = 0;      // the sampler's delivered count then
    uint64_t m_ullDeliveredTime = 0;  // the sampler's delivered time then; 0 once used
    uint32_t m_iTransmissions = 0;
    bool m_bAcked = false;     // a cumulative ACK delivered the packet
    bool m_bReported = false;  // a loss report showed it received
};

}  // namespace VYX_UDT
