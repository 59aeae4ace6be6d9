// Congestion control of the reliable-UDP transport: the interface a connection delegates its sending
// rate and window to, the factories that give each connection a controller of its own, and the
// native, rate-based controller.
//
// Threads: a controller belongs to one connection. The receive-queue thread makes every call but
// onPktSent, which the send thread makes, and close, which comes as the engine is destroyed, once
// neither thread reaches it; the send thread also keeps the current send sequence up to date, which
// is therefore atomic. The engine writes the other inputs and reads the outputs on the
// receive-queue thread, around its calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace VYX_UDT {

class CPacket;
class CRateSampler;
struct CRateSample;

// The library's SYN interval: the unit of its timers and of native rate control.
constexpr int32_t kSYNIntervalUs = 10'000;

class CCC {
public:
    CCC() = default;
    CCC(const CCC&) = delete;
    CCC& operator=(const CCC&) = delete;
    virtual ~CCC() = default;

    // Once, when the connection is established and the inputs below are set.
    virtual void init() {}
    // Once, when the connection is gone: no other call runs at the same time or follows.
    virtual void close() {}
    // `sample` comes with the BBR forms of ACK and NAK, and is null with the native ones. A NAK's
    // list holds its loss words: a sequence number, or with bit 31 set the first of a range whose
    // last is the next word.
    virtual void onACK(int32_t /*ack*/, const CRateSample* /*sample*/) {}
    virtual void onLoss(std::span<const int32_t> /*losslist*/, const CRateSample* /*sample*/) {}
    virtual void onTimeout() {}
    virtual void onPktSent(const CPacket* /*packet*/) {}
    virtual void onPktReceived(const CPacket* /*packet*/) {}
    virtual void processCustomMsg(const CPacket* /*packet*/) {}
    virtual int getType() const { return m_iType; }
    // Microseconds.
    virtual int32_t getMinRTT() const { return m_iRTT; }

    // Inputs, set by the engine.
    void setMSS(int32_t mss) { m_iMSS = mss; }
    void setMaxCWndSize(double window) { m_dMaxCWndSize = window; }
    void setSndCurrSeqNo(int32_t seq) { m_iSndCurrSeqNo.store(seq, std::memory_order_relaxed); }
    void setRcvRate(int32_t packets_per_s) { m_iRcvRate = packets_per_s; }
    void setRTT(int32_t rtt_us) { m_iRTT = rtt_us; }
    void setBandwidth(int32_t packets_per_s) { m_iBandwidth = packets_per_s; }
    void setRateSampler(CRateSampler* sampler) { m_pRateSampler = sampler; }
    void setUDT(int32_t socket_id) { m_UDT = socket_id; }
    void setUserParam(std::span<const char> param) { m_pcParam.assign(param.begin(), param.end()); }

    // Outputs, read by the engine after every call.
    double getPktSndPeriod() const { return m_dPktSndPeriod; }  // us
    double getCWndSize() const { return m_dCWndSize; }          // packets
    int32_t getACKPeriod() const { return m_iACKPeriod; }       // us, 0 = the engine's own
    int32_t getACKInterval() const { return m_iACKInterval; }   // packets, 0 = off
    bool hasUserDefinedRTO() const { return m_bUserDefinedRTO; }
    int32_t getRTO() const { return m_iRTO; }
    std::span<const char> getUserParam() const { return m_pcParam; }

protected:
    int32_t sndCurrSeqNo() const { return m_iSndCurrSeqNo.load(std::memory_order_relaxed); }

    const int32_t m_iSYNInterval = kSYNIntervalUs;
    double m_dPktSndPeriod = 1.0;  // us between packets
    double m_dCWndSize = 16.0;     // packets
    int32_t m_iBandwidth = 0;      // estimated link capacity, packets/s
    double m_dMaxCWndSize = 0.0;   // the flow window
    int32_t m_iMSS = 0;
    std::atomic<int32_t> m_iSndCurrSeqNo = 0;  // largest sequence sent
    int32_t m_iRcvRate = 0;                    // arrival rate the receiver reports, packets/s
    int32_t m_iRTT = 0;                        // us
    std::vector<char> m_pcParam;               // the application's parameter block
    CRateSampler* m_pRateSampler = nullptr;    // the connection's, which outlives the controller
    int32_t m_iType = 0;                       // 1 native, 2 BBR
    int32_t m_UDT = 0;
    int32_t m_iACKPeriod = 0;
    int32_t m_iACKInterval = 0;
    bool m_bUserDefinedRTO = false;
    int32_t m_iRTO = -1;
};

// Makes one controller per connection, of a kind a socket keeps.
class CCCVirtualFactory {
public:
    virtual ~CCCVirtualFactory() = default;
    virtual std::unique_ptr<CCC> create() const = 0;
    virtual std::unique_ptr<CCCVirtualFactory> clone() const = 0;
};

template <class T>
class CCCFactory final : public CCCVirtualFactory {
public:
    std::unique_ptr<CCC> create() const override { return std::make_unique<T>(); }
    std::unique_ptr<CCCVirtualFactory> clone() const override { return std::make_unique<CCCFactory<T>>(); }
};

// Slow start on the window until it passes the flow window, then additive increase of the rate scaled
// by the link capacity, and a decrease by 1/8 per loss event with up to four more, spread at random
// over the NAKs of the event.
class CUDTCC : public CCC {
public:
    CUDTCC() { m_iType = 1; }

    void init() override;
    void onACK(int32_t ack, const CRateSample* sample) override;
    void onLoss(std::span<const int32_t> losslist, const CRateSample* sample) override;
    void onTimeout() override;

private:
    void leaveSlowStart();

    int32_t m_iRCInterval = 0;  // us between rate changes
    uint64_t m_LastRCTime = 0;  // us
    bool m_bSlowStart = false;
    int32_t m_iLastAck = 0;
    bool m_bLoss = false;  // a loss since the last rate change
    int32_t m_iLastDecSeq = 0;
    double m_dLastDecPeriod = 0.0;  // the period before the last loss event's first decrease
    int32_t m_iNAKCount = 0;
    int32_t m_iDecRandom = 0;  // decrease on every this-many NAKs of an event
    int32_t m_iAvgNAKNum = 0;  // NAKs per loss event, averaged
    int32_t m_iDecCount = 0;   // NAKs of this event so far, counted up to kMaxDecreases
};

}  // namespace VYX_UDT
