/*
 * Checks the layout of the kvr cache file against bytes laid out by hand. hand_written_record
 * builds one region in plain form, and cache_file puts a header before a run of such records and
 * scrambles them. The tests then decode, re-encode or damage the result, or write and read it
 * through a real file. The offsets are literals, so a change to the stored layout makes a test
 * fail.
 */
#include "client/worker/kvr_cache.h"

#include <cstring>

#include "support/support.h"

namespace vyx::test {
namespace {

// Puts the lowest byte first: 0x00010007 becomes 07 00 01 00. The caller must keep offset + 4
// within the record.
void put_le32(Bytes& record, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Copies no terminator: the text must be shorter than its field, so that the zeros already in the
// record end it.
void put_text(Bytes& record, size_t offset, std::string_view text) {
    std::memcpy(record.data() + offset, text.data(), text.size());
}

// One region, written out field by field at the offsets of the file.
Bytes hand_written_record() {
    // A server entry takes 328 bytes: name at 0, host at 64, port at 320, second port at 324. A
    // list is four entries followed by its count, so the kvr list at 356 has its count at 356 + 4
    // * 328 = 1668, and the next list starts at 1672.
    Bytes record(5624, 0);
    put_le32(record, 0, 0x00010007);   // region code
    put_le32(record, 4, 1);            // kvr index in use
    put_le32(record, 8, 1);            // retry in flight, which a new process does not inherit
    put_le32(record, 16, 0x89ABCDEF);  // last request, low word
    put_le32(record, 20, 0x01234567);  // and high word
    put_le32(record, 24, 30'000);      // interval
    put_text(record, 28, "kvr-b");     // kvr in use: name, host, port
    put_text(record, 28 + 64, "kvr-b.example");
    put_le32(record, 28 + 320, 35553);
    put_text(record, 356 + 328, "kvr-b");  // kvr list, entry 1
    put_text(record, 356 + 328 + 64, "kvr-b.example");
    put_le32(record, 356 + 328 + 320, 35553);
    put_le32(record, 1668, 2);  // kvr count
    put_text(record, 1672, "dsidx-1");
    put_text(record, 1672 + 64, "10.0.0.9");
    put_le32(record, 1672 + 320, 8000);
    put_le32(record, 1672 + 324, 8001);
    put_le32(record, 2984, 1);  // first dsidx count
    put_le32(record, 4300, 0);  // second dsidx count
    put_text(record, 4304 + 3 * 328 + 64, "fe80::1");
    put_le32(record, 4304 + 3 * 328 + 320, 443);
    put_le32(record, 5616, 4);  // ets count
    return record;
}

// The header is 12 bytes: four of signature, then current and count with the highest byte first,
// unlike the fields inside the records. Neither number is checked against the records, so a test
// can build a file that contradicts itself.
Bytes cache_file(uint32_t current, uint32_t count, const Bytes& records) {
    Bytes file = hex("'kvr' 01");
    for (uint32_t value : {current, count}) {
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(value >> shift));
    }
    Bytes scrambled = records;
    // The records are scrambled as one run, because the mask depends on position: the second
    // record starts at byte 5624 of the mask, not at 0 again.
    kvr_cache_scramble(scrambled);
    file.insert(file.end(), scrambled.begin(), scrambled.end());
    return file;
}

Bytes repeated(const Bytes& record, int times) {
    Bytes all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), record.begin(), record.end());
    return all;
}

TEST(KvrCache, ReadsAndWritesTheFileLayout) {
    Bytes second = hand_written_record();
    put_le32(second, 0, 9);
    // Only the first record keeps the retry flag, so clearing that one below gives the expected
    // output.
    put_le32(second, 8, 0);
    Bytes records = hand_written_record();
    records.insert(records.end(), second.begin(), second.end());
    const Bytes file = cache_file(1, 2, records);

    const auto table = kvr_cache_decode(file);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->count, 2);
    EXPECT_EQ(table->current, 1);
    const vyx_region_t& region = table->items[0];
    EXPECT_EQ(region.code, 0x00010007u);
    EXPECT_EQ(region.kvr_index, 1);
    EXPECT_EQ(region.retry_in_flight, 0);
    EXPECT_EQ(region.last_request_ms, 0x0123456789ABCDEFu);
    EXPECT_EQ(region.interval_ms, 30'000);
    EXPECT_EQ(region.kvr_in_use.host_text(), "kvr-b.example");
    EXPECT_EQ(region.kvr.count, 2);
    EXPECT_EQ(region.kvr.items[1].name_text(), "kvr-b");
    EXPECT_EQ(region.kvr.items[1].port, 35553u);
    ASSERT_EQ(region.dsidx_1st.count, 1);
    EXPECT_EQ(region.dsidx_1st.items[0].host_text(), "10.0.0.9");
    EXPECT_EQ(region.dsidx_1st.items[0].second_port, 8001u);
    EXPECT_EQ(region.ets.count, 4);
    EXPECT_EQ(region.ets.items[3].host_text(), "fe80::1");
    EXPECT_EQ(table->items[1].code, 9u);

    // Written back, it is the same file but for the flag that belonged to the other process.
    Buffer written;
    ASSERT_TRUE(kvr_cache_encode(*table, written));
    put_le32(records, 8, 0);
    EXPECT_EQ(to_hex(written), to_hex(cache_file(1, 2, records)));
}

TEST(KvrCache, TheTransformIsReversibleAndDependsOnlyOnPosition) {
    const Bytes zeros(3 * 5624, 0);
    const Bytes original = pattern(zeros.size());
    Bytes masked_zeros = zeros, masked = original;
    kvr_cache_scramble(masked_zeros);
    kvr_cache_scramble(masked);
    EXPECT_NE(masked_zeros, zeros);
    for (size_t i = 0; i < original.size(); ++i) {
        // Scrambling adds a mask byte modulo 256. With a mask of 0x20, 0xF0 becomes 0x10; the
        // difference is -224 as an int, and the cast turns it back into 0x20.
        ASSERT_EQ(static_cast<uint8_t>(masked[i] - original[i]), masked_zeros[i]) << "at " << i;
    }
    kvr_cache_unscramble(masked);
    EXPECT_EQ(masked, original);
}

TEST(KvrCache, IgnoresAnUnsoundFile) {
    const Bytes record = hand_written_record();
    const auto with = [&](size_t offset, uint32_t value) {
        Bytes changed = record;
        put_le32(changed, offset, value);
        return cache_file(0, 1, changed);
    };
    Bytes unterminated = record;
    // Fills the host of an entry in use right up to its port at 1672 + 320, leaving no zero to end
    // the text.
    std::memset(unterminated.data() + 1672 + 64, 'h', 256);
    Bytes short_file = cache_file(0, 1, record);
    short_file.pop_back();
    Bytes long_file = cache_file(0, 1, record);
    long_file.push_back(0);
    Bytes wrong_signature = cache_file(0, 1, record);
    wrong_signature[3] = 0x02;

    // Both files must pass, or the refusals below would prove nothing. The second is the largest
    // accepted: 255 regions, with the last one current.
    ASSERT_TRUE(kvr_cache_decode(cache_file(0, 1, record)));
    ASSERT_TRUE(kvr_cache_decode(cache_file(254, 255, repeated(record, 255))));
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"empty", {}},
        {"only the signature", hex("'kvr' 01")},
        {"no regions", cache_file(0, 0, {})},
        {"256 regions", cache_file(0, 256, repeated(record, 256))},
        {"one byte short", short_file},
        {"one byte more", long_file},
        {"signature", wrong_signature},
        {"current region beyond the last", cache_file(1, 1, record)},
        {"five kvr servers", with(1668, 5)},
        {"a negative dsidx count", with(2984, 0xFFFFFFFF)},
        {"five ets", with(5616, 5)},
        {"kvr index beyond the list", with(4, 4)},
        {"negative kvr index", with(4, 0xFFFFFFFF)},
        {"unterminated host", cache_file(0, 1, unterminated)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(kvr_cache_decode(c.file));
    }
}

TEST(KvrCache, LivesInTheWorkDirectoryAndSurvivesAMissingFile) {
    EXPECT_EQ(kvr_cache_path("work/"), "work/kvr_cache");
    EXPECT_EQ(kvr_cache_path(""), "/kvr_cache");

    TempDir dir;
    const std::string path = dir.path("kvr_cache");
    EXPECT_FALSE(_vyxc_read_kvr_cache(path));
    auto table = make_region_table(3);
    ASSERT_TRUE(table);
    table->current = 2;
    table->items[2].code = 44;
    _vyxc_write_kvr_cache(path, *table);
    _vyxc_write_kvr_cache(path, *table);  // replaces, never appends
    const auto read = _vyxc_read_kvr_cache(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->count, 3);
    EXPECT_EQ(read->items[read->current].code, 44u);
    // One header and three records make 16,884 bytes; a second write that appended would leave
    // twice that.
    EXPECT_EQ(read_file(path).size(), 12u + 3 * 5624);
}

}  // namespace
}  // namespace vyx::test
