// The directory cache file, "kvr_cache" in the work directory: the directory as the last good answer
// gave it, for when no directory server can be reached.
//
//   [ 'k' 'v' 'r' 0x01 ][ BE32 current region index ][ BE32 region count N ][ N region records ]
//
// Each record is a vyx_region_t, its integers little-endian; the records area is scrambled by a
// reversible transform that depends only on a byte's position in that area.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/worker/directory.h"
#include "kernel/buffer.h"

namespace vyx {

constexpr size_t kKvrCacheHeaderSize = 12;
constexpr size_t kKvrCacheRecordSize = sizeof(vyx_region_t);
// As many regions as a cache file may hold.
constexpr int kMaxCachedRegions = 255;

// The work directory as the worker keeps it: '/' separated, ending in '/' unless empty.
std::string kvr_cache_path(std::string_view work_dir);

// The records area's transform and its inverse.
void kvr_cache_scramble(ByteSpan records);
void kvr_cache_unscramble(ByteSpan records);

// False without memory or for a table the file cannot hold.
[[nodiscard]] bool kvr_cache_encode(const RegionTable& table, Buffer& out);
// Nothing unless the image is whole and sound: signature, 1 to 255 regions, a current one among them,
// and in each record counts and indexes in range and terminated texts.
std::optional<RegionTable> kvr_cache_decode(ByteView image);

// A file that cannot be written is no failure of the directory, so nothing is reported.
void _vyxc_write_kvr_cache(const std::string& path, const RegionTable& table);
std::optional<RegionTable> _vyxc_read_kvr_cache(const std::string& path);

}  // namespace vyx
