/*
 * Keeps a bounded set of peer records behind one lock. m_StorageList owns the records in order of
 * use, and the hash buckets hold iterators into it, which stay valid while splice moves nodes
 * about. update() therefore has to change both structures together: an entry left in a bucket
 * after its record is erased would dangle. lookup() copies a record out and leaves the order
 * alone, so being read does not save a record from eviction.
 */
#include "udt/cache.h"

#include <algorithm>
#include <new>

#include "udt/event.h"

namespace VYX_UDT {
namespace {

// Buckets three times the records: short chains at little cost.
constexpr int kHashPerRecord = 3;

}  // namespace

bool CInfoBlock::operator==(const CInfoBlock& other) const {
    if (m_iIPversion != other.m_iIPversion) return false;
    if (m_iIPversion == vyx::AddressFamily::kIpv4) return m_piIP[0] == other.m_piIP[0];
    return std::equal(std::begin(m_piIP), std::end(m_piIP), std::begin(other.m_piIP));
}

int32_t CInfoBlock::getKey() const {
    if (m_iIPversion == vyx::AddressFamily::kIpv4) return static_cast<int32_t>(m_piIP[0]);
    return static_cast<int32_t>(m_piIP[0] + m_piIP[1] + m_piIP[2] + m_piIP[3]);
}

CCache::CCache(int size)
    : m_vHashPtr(static_cast<size_t>(std::max(size, 1)) * kHashPerRecord),
      m_iMaxSize(std::max(size, 1)),
      m_iHashSize(std::max(size, 1) * kHashPerRecord) {}

CCache::~CCache() {
    clear();
}

// Needs key >= 0, which lookup() and update() check first. A size of 1024 gives 3072 buckets, so
// key 5000 lands in 5000 % 3072 = 1928.
int CCache::bucketOf(int32_t key) const {
    // Small keys index the table directly, as they always have.
    return key < m_iMaxSize ? key : key % m_iHashSize;
}

int CCache::lookup(CInfoBlock& data) {
    CGuard guard(m_Lock);
    const int32_t key = data.getKey();
    if (key < 0) return -1;
    for (const Storage::iterator& entry : m_vHashPtr[static_cast<size_t>(bucketOf(key))]) {
        if (**entry == data) {
            data = **entry;
            return 0;
        }
    }
    return -1;
}

int CCache::update(const CInfoBlock& data) {
    CGuard guard(m_Lock);
    const int32_t key = data.getKey();
    if (key < 0) return -1;
    auto& bucket = m_vHashPtr[static_cast<size_t>(bucketOf(key))];

    for (auto entry = bucket.begin(); entry != bucket.end(); ++entry) {
        if (**(*entry) == data) {
            **(*entry) = data;
            // Most recently used first, in the storage list and in the bucket.
            m_StorageList.splice(m_StorageList.begin(), m_StorageList, *entry);
            bucket.splice(bucket.begin(), bucket, entry);
            return 0;
        }
    }

    try {
        m_StorageList.push_front(std::make_unique<CInfoBlock>(data));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    try {
        bucket.push_front(m_StorageList.begin());
    } catch (const std::bad_alloc&) {
        // Undoes the insertion when the bucket cannot grow, or the list would hold a record that
        // no lookup finds.
        m_StorageList.pop_front();
        return -1;
    }
    if (++m_iCurrSize >= m_iMaxSize) {
        const Storage::iterator last = std::prev(m_StorageList.end());
        // The bucket is found from the record's key, so this has to come before the erase that
        // destroys the record.
        auto& home = m_vHashPtr[static_cast<size_t>(bucketOf((*last)->getKey()))];
        home.remove(last);
        m_StorageList.erase(last);
        --m_iCurrSize;
    }
    return 0;
}

void CCache::clear() {
    CGuard guard(m_Lock);
    for (auto& bucket : m_vHashPtr) bucket.clear();
    m_StorageList.clear();
    m_iCurrSize = 0;
}

}  // namespace VYX_UDT
