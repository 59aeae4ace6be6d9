// The peer records: the RTT and bandwidth last measured towards a host, so that a new connection to it
// starts from them. One cache per process, owned by the socket manager; the engine looks a peer up when
// it connects and stores it when it closes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "kernel/thread.h"
#include "platform/address.h"

namespace VYX_UDT {

struct CInfoBlock {
    uint32_t m_piIP[4] = {};  // CIPAddress::ntop of the peer
    vyx::AddressFamily m_iIPversion = vyx::AddressFamily::kIpv4;
    uint64_t m_ullTimeStamp = 0;
    int32_t m_iRTT = 0;        // us
    int32_t m_iBandwidth = 0;  // packets per second
    int32_t m_iLossRate = 0;
    int32_t m_iReorderDistance = 0;
    double m_dInterval = 0.0;
    double m_dCWnd = 0.0;

    // The same peer: the same version and address.
    bool operator==(const CInfoBlock& other) const;
    // Word 0 for IPv4, the wrapping sum of the four words otherwise; negative keys are never cached.
    int32_t getKey() const;
};

class CCache {
public:
    explicit CCache(int size = 1024);
    CCache(const CCache&) = delete;
    CCache& operator=(const CCache&) = delete;
    ~CCache();

    // 0 and `data` filled from the record of its peer, or -1.
    int lookup(CInfoBlock& data);
    // Stores or refreshes the record of `data`'s peer: 0, or -1 for a negative key.
    int update(const CInfoBlock& data);
    void clear();

private:
    int bucketOf(int32_t key) const;

    using Storage = std::list<std::unique_ptr<CInfoBlock>>;
    Storage m_StorageList;  // most recently used first
    std::vector<std::list<Storage::iterator>> m_vHashPtr;
    int m_iMaxSize;
    int m_iHashSize;
    int m_iCurrSize = 0;
    vyx::vyx_mutex_t m_Lock;
};

}  // namespace VYX_UDT
