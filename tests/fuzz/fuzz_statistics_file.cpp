// The file "client_statistics", as the upload reads it back: the stored form undone, then its records.
#include <cstdint>
#include <cstdlib>

#include "client/query/statistics_upload.h"

using namespace vyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Buffer stored;
    if (!stored.assign(ByteView(data, size))) return 0;
    restore_statistics_bytes(stored);
    if (stored.size() > size) std::abort();
    const StatisticsRecords records = parse_statistics_records(stored);
    if (records.bodies.size() != records.decoded.size()) std::abort();
    return 0;
}
