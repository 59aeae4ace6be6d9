// BBR congestion control (version 1): a model of the path from the windowed maximum of the delivery
// rate and the windowed minimum of the RTT, from which it paces and sizes its window. It learns only
// from the rate samples the engine builds for BBR ACKs and NAKs, and from the connection's sampler.
//
// Units: bandwidth in packets per microsecond scaled by 2^24 (kBwUnit); gains in 1/256 (kGainUnit);
// pacing rate in bytes per second; times in microseconds of the library clock; windows in packets.
#pragma once

#include <cstdint>

#include "udt/ccc.h"
#include "udt/minmax.h"

namespace VYX_UDT {

class CBBRCC : public CCC {
public:
    enum class Mode : uint8_t { STARTUP = 1, DRAIN = 2, PROBE_BW = 3, PROBE_RTT = 4 };

    static constexpr uint64_t kBwUnit = uint64_t{1} << 24;
    static constexpr uint32_t kGainUnit = 256;

    CBBRCC() { m_iType = 2; }

    void init() override;
    void onACK(int32_t ack, const CRateSample* sample) override;
    void onLoss(std::span<const int32_t> losslist, const CRateSample* sample) override;
    int32_t getMinRTT() const override { return static_cast<int32_t>(m_iMinRTT); }

    // The model, for the engine's statistics and for tests.
    Mode getMode() const { return m_Mode; }
    uint32_t getPacingGain() const { return m_iPacingGain; }
    uint32_t getCwndGain() const { return m_iCwndGain; }
    uint32_t getCycleIndex() const { return m_iCycleIndex; }
    uint32_t getPacingRate() const { return m_iPacingRate; }
    uint32_t getMaxBw() const { return m_BwFilter.get(); }
    uint32_t getBwWindow() const { return m_iBwWindow; }
    uint32_t getRoundCount() const { return m_iRTTCount; }
    bool isFullBwReached() const { return m_iFullBwCount >= kFullBwRounds; }

private:
    static constexpr uint32_t kFullBwRounds = 3;

    void updateModel(const CRateSample& sample);
    void updateBw(const CRateSample& sample);
    bool isNextCyclePhase(const CRateSample& sample) const;
    void advanceCyclePhase();
    void checkFullBwReached(const CRateSample& sample);
    void checkDrain();
    void updateMinRtt(const CRateSample& sample);
    void resetMode();
    void resetProbeBwMode();
    void setPacingRate(uint32_t bw, uint32_t gain);
    uint32_t targetCwnd(uint32_t bw, uint32_t gain) const;
    void setCwnd(const CRateSample& sample, uint32_t acked, uint32_t bw, uint32_t gain);
    bool setCwndToRecoverOrRestore(const CRateSample& sample, uint32_t acked, uint32_t& cwnd);
    void saveCwnd();
    void enterStartup();

    int32_t m_iLastAck = 0;
    uint32_t m_iMaxPacingRate = 0xFFFFFFFF;  // bytes/s
    uint32_t m_iPacingRate = 0;              // bytes/s, 0 until first set
    uint32_t m_iBwWindow = 0;                // rounds
    bool m_bHasSeenRTT = false;
    uint32_t m_iMinRTT = 0;              // us
    uint64_t m_llMinRTTStamp = 0;        // when m_iMinRTT was last taken or confirmed
    uint64_t m_llProbeRTTDoneStamp = 0;  // end of the PROBE_RTT stay, 0 = not yet set
    CMinMax m_BwFilter;                  // maximum bandwidth, time = rounds
    uint32_t m_iRTTCount = 0;            // rounds elapsed
    uint64_t m_llNextRTTDelivered = 0;   // the delivered count that ends this round
    uint64_t m_llCycleStamp = 0;         // delivered time at the start of this PROBE_BW phase
    Mode m_Mode = Mode::STARTUP;
    bool m_bRestoreCwnd = false;  // restore the saved window after PROBE_RTT
    bool m_bRoundStart = false;   // the sample just handled began a round
    bool m_bProbeRTTRoundDone = false;
    uint32_t m_iPacingGain = kGainUnit;
    uint32_t m_iCwndGain = kGainUnit;
    uint32_t m_iFullBwCount = 0;  // rounds in a row without growth
    uint32_t m_iCycleIndex = 0;   // phase of the PROBE_BW gain cycle
    uint32_t m_iPriorCwnd = 0;    // window saved on entering PROBE_RTT
    uint32_t m_iFullBw = 0;       // the bandwidth last taken as growth
};

}  // namespace VYX_UDT
