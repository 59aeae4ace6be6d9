// The daily upload of the connection statistics to an info server (ets) of the current region, with
// the application's description of itself. It runs on the client worker, a step at each pass; records
// that no server takes go back into the file for the next day.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "kernel/buffer.h"
#include "wire/message.h"

namespace vyx {

// After the client worker and the statistics have started. Without memory there is no upload.
void vyx_statistics_upload_start();
// Before either of them stops. An upload in flight ends, and its records go back into the file.
void vyx_statistics_upload_stop();

// One step of the upload, as each pass of the client worker takes it.
void _vyxc_upload_client_statistics() noexcept;
// Whether an upload has been sent and is waiting for its answer. For the worker's thread, or a test's.
bool vyx_statistics_upload_in_flight();

// For tests: called once the day's file has been read, before its records go into the upload. It may
// throw, as any allocation that follows may.
extern std::atomic<void (*)()> g_statistics_upload_read_hook;

// ---- The file's records, as the upload reads them ----

// No more records go into one upload; the rest wait for the next.
constexpr size_t kMaxRecordsPerUpload = 4096;

struct StatisticsRecords {
    std::vector<Unpacked<Vyxpadk__Base__ConnStatistics>> decoded;
    std::vector<ByteView> bodies;  // of the decoded ones, in `stored`
    std::vector<ByteView> beyond;  // of the records after the first kMaxRecordsPerUpload, in `stored`
};

// Undoes the stored form in place: each 0x0D that stands before a 0x0A goes.
void restore_statistics_bytes(Buffer& stored);
// The body of the record at the reader, which moves past it; nothing at the end or at a malformed header.
std::optional<ByteView> next_statistics_record(ByteReader& in) noexcept;
// The records up to the first malformed header. A body that does not decode is skipped.
StatisticsRecords parse_statistics_records(ByteView restored);

}  // namespace vyx
