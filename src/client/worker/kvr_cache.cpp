#include "client/worker/kvr_cache.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "kernel/file.h"
#include "platform/file.h"

namespace vyx {
namespace {

constexpr std::array<uint8_t, 4> kSignature = {'k', 'v', 'r', 0x01};

// Keeps the file from being read or edited as text. It hides nothing from anyone who wants to know.
uint8_t mask_at(size_t position) {
    return static_cast<uint8_t>(0xA7 + position * 0x3D + (position >> 8) * 0x11);
}

// The bounds of what a record may hold.
constexpr int32_t kMinIntervalMs = 15'000;
constexpr int32_t kMaxIntervalMs = 43'200'000;

class RecordWriter {
public:
    explicit RecordWriter(ByteSpan out) : out_(out) {}

    void u32(uint32_t value) {
        for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<uint8_t>(value >> (8 * i));
    }
    void u64(uint64_t value) {
        u32(static_cast<uint32_t>(value));
        u32(static_cast<uint32_t>(value >> 32));
    }
    void s32(int32_t value) { u32(static_cast<uint32_t>(value)); }

    template <size_t N>
    void text(const std::array<char, N>& field) {
        std::ranges::transform(field, out_.begin() + at_, [](char c) { return static_cast<uint8_t>(c); });
        at_ += N;
    }

    void entry(const vyx_server_entry_t& entry) {
        text(entry.name);
        text(entry.host);
        u32(entry.port);
        u32(entry.second_port);
    }

    void list(const vyx_server_list_t& list) {
        for (const vyx_server_entry_t& item : list.items) entry(item);
        s32(list.count);
    }

    size_t written() const { return at_; }

private:
    ByteSpan out_;
    size_t at_ = 0;
};

// Reads a record of known size, so no read can run short; `sound` turns false at the first value out
// of range.
class RecordReader {
public:
    explicit RecordReader(ByteView record) : in_(record) {}

    uint32_t u32() {
        const ByteView field = *in_.bytes(4);
        return uint32_t{field[0]} | uint32_t{field[1]} << 8 | uint32_t{field[2]} << 16 |
               uint32_t{field[3]} << 24;
    }
    uint64_t u64() {
        const uint64_t low = u32();
        return low | uint64_t{u32()} << 32;
    }
    int32_t s32() { return static_cast<int32_t>(u32()); }

    template <size_t N>
    void text(std::array<char, N>& field) {
        const ByteView bytes = *in_.bytes(N);
        std::ranges::transform(bytes, field.begin(), [](uint8_t b) { return static_cast<char>(b); });
        sound &= std::ranges::find(field, '\0') != field.end();
    }

    void entry(vyx_server_entry_t& entry) {
        text(entry.name);
        text(entry.host);
        entry.port = u32();
        entry.second_port = u32();
    }

    void list(vyx_server_list_t& list) {
        for (vyx_server_entry_t& item : list.items) entry(item);
        list.count = s32();
        sound &= list.count >= 0 && list.count <= kMaxServersPerList;
    }

    bool sound = true;

private:
    ByteReader in_;
};

void encode_region(const vyx_region_t& region, ByteSpan out) {
    RecordWriter writer(out);
    writer.u32(region.code);
    writer.s32(region.kvr_index);
    writer.s32(region.retry_in_flight);
    writer.s32(0);
    writer.u64(region.last_request_ms);
    writer.s32(region.interval_ms);
    writer.entry(region.kvr_in_use);
    writer.list(region.kvr);
    writer.list(region.dsidx_1st);
    writer.list(region.dsidx_2nd);
    writer.list(region.ets);
    writer.s32(0);
}

bool decode_region(ByteView record, vyx_region_t& region) {
    RecordReader reader(record);
    region.code = reader.u32();
    region.kvr_index = reader.s32();
    reader.s32();  // whether a request was in flight: not for this process
    reader.s32();
    region.last_request_ms = reader.u64();
    region.interval_ms = std::clamp(reader.s32(), kMinIntervalMs, kMaxIntervalMs);
    reader.entry(region.kvr_in_use);
    reader.list(region.kvr);
    reader.list(region.dsidx_1st);
    reader.list(region.dsidx_2nd);
    reader.list(region.ets);
    reader.s32();
    return reader.sound && region.kvr_index >= 0 && region.kvr_index < kMaxServersPerList;
}

}  // namespace

std::string kvr_cache_path(std::string_view work_dir) {
    std::string path(work_dir);
    if (!path.ends_with('/')) path += '/';
    return path + "kvr_cache";
}

void kvr_cache_scramble(ByteSpan records) {
    for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(records[i] + mask_at(i));
}

void kvr_cache_unscramble(ByteSpan records) {
    for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(records[i] - mask_at(i));
}

bool kvr_cache_encode(const RegionTable& table, Buffer& out) {
    if (table.count < 1 || table.count > kMaxCachedRegions) return false;
    if (!out.resize(kKvrCacheHeaderSize + table.count * kKvrCacheRecordSize)) return false;
    const ByteSpan image(out);
    std::ranges::copy(kSignature, image.begin());
    write_big_endian(image.subspan(4, 4), static_cast<uint32_t>(table.current));
    write_big_endian(image.subspan(8, 4), static_cast<uint32_t>(table.count));
    const ByteSpan records = image.subspan(kKvrCacheHeaderSize);
    for (int i = 0; i < table.count; ++i) {
        encode_region(table.items[i], records.subspan(i * kKvrCacheRecordSize, kKvrCacheRecordSize));
    }
    kvr_cache_scramble(records);
    return true;
}

std::optional<RegionTable> kvr_cache_decode(ByteView image) {
    ByteReader in(image);
    const auto signature = in.bytes(kSignature.size());
    const auto current = in.be32();
    const auto count = in.be32();
    if (!signature || !std::ranges::equal(*signature, kSignature) || !current || !count) return std::nullopt;
    if (*count < 1 || *count > kMaxCachedRegions || *current >= *count) return std::nullopt;
    if (in.remaining() != *count * kKvrCacheRecordSize) return std::nullopt;

    Buffer records;
    if (!records.assign(in.rest())) return std::nullopt;
    kvr_cache_unscramble(records);
    auto table = make_region_table(static_cast<int>(*count));
    if (!table) return std::nullopt;
    for (int i = 0; i < table->count; ++i) {
        const ByteView record = ByteView(records).subspan(i * kKvrCacheRecordSize, kKvrCacheRecordSize);
        if (!decode_region(record, table->items[i])) return std::nullopt;
    }
    table->current = static_cast<int>(*current);
    return table;
}

void _vyxc_write_kvr_cache(const std::string& path, const RegionTable& table) {
    Buffer image;
    if (!kvr_cache_encode(table, image)) return;
    if (const auto file = platform::file_open(path.c_str(), platform::FileMode::kReplace)) {
        std::fwrite(image.data(), 1, image.size(), file.get());
    }
}

std::optional<RegionTable> _vyxc_read_kvr_cache(const std::string& path) {
    Buffer image;
    // Whatever is larger cannot be a cache, and is not read to its end.
    constexpr size_t kLargestCache = 12 + size_t{kMaxCachedRegions} * sizeof(vyx_region_t);
    if (!vyx_file_read_all(path.c_str(), image, kLargestCache)) return std::nullopt;
    return kvr_cache_decode(image);
}

}  // namespace vyx
