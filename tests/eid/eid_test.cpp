#include "eid/eid.h"

#include <string>

#include "support/support.h"

namespace vyx {
namespace {

constexpr uint32_t kLargestSerial = (uint32_t{1} << 30) - 1;

// The check symbols below were worked out by hand: the low 5 bits of the first byte of the MD5 digest
// of the first eleven characters, as a symbol of "0123456789ABCDEFGHJKMNPQRSTVWXYZ".
struct ValidId {
    const char* text;
    uint16_t field_a;
    uint16_t region_code;
    uint32_t serial;
    uint8_t check_value;
};

constexpr ValidId kValidIds[] = {
    {"12134000001P", 65, 100, 1, 22},
    {"1ZZZZZZZZZZQ", 1023, 1023, kLargestSerial, 23},
    {"121000000017", 65, 0, 1, 7},  // no region
    {"12100ZZZZZZV", 65, 0, kLargestSerial, 27},
    {"1212100000WB", 65, 65, 28, 11},
    {"121A4000001W", 65, 324, 1, 28},
};

TEST(Eid, DecodesValidIds) {
    for (const auto& id : kValidIds) {
        SCOPED_TRACE(id.text);
        EidRecord record{};
        ASSERT_EQ(eid_parse(&record, id.text), EidCode::valid);
        EXPECT_EQ(record.version, 1);
        EXPECT_EQ(record.field_a, id.field_a);
        EXPECT_EQ(record.region_code, id.region_code);
        EXPECT_EQ(record.serial, id.serial);
        EXPECT_EQ(record.check_value, id.check_value);
        EXPECT_EQ(eid_verify(id.text), EidCode::valid);
    }
}

TEST(Eid, EncodesValidIds) {
    for (const auto& id : kValidIds) {
        EXPECT_EQ(eid_encode(id.field_a, id.region_code, id.serial), id.text);
    }
}

TEST(Eid, EncodesNothingOutOfRange) {
    const struct {
        uint16_t field_a;
        uint16_t region_code;
        uint32_t serial;
    } cases[] = {
        {64, 100, 1}, {1024, 100, 1}, {65, 64, 1}, {65, 1024, 1}, {65, 100, 0}, {65, 100, kLargestSerial + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.field_a << " " << c.region_code << " " << c.serial);
        EXPECT_EQ(eid_encode(c.field_a, c.region_code, c.serial), "");
    }
}

TEST(Eid, RejectsWithTheFirstFailingCheck) {
    using std::string_literals::operator""s;
    const struct {
        std::string text;
        EidCode code;
    } cases[] = {
        {"", EidCode::bad_version_symbol},
        {"1", EidCode::bad_length},
        {"12134000001", EidCode::bad_length},
        {"12134000001P0", EidCode::bad_length},
        {"02134000001P", EidCode::bad_version_symbol},  // value 0
        {"A2134000001P", EidCode::bad_version_symbol},  // value 10
        {"a2134000001P", EidCode::bad_version_symbol},
        {"\3772134000001P", EidCode::bad_version_symbol},  // byte 0xFF
        {"22134000001P", EidCode::bad_version},
        {"92134000001", EidCode::bad_version},  // the version is read before the length
        {"12134000001Q", EidCode::bad_check},
        {"12134000001p", EidCode::bad_check},
        {"12134000001I", EidCode::bad_check},
        {"12134000001\200", EidCode::bad_check},  // byte 0x80
        {"12135000001P", EidCode::bad_check},     // a field changed under the check
        {"120000000018", EidCode::bad_field_a},   // 64
        {"1a134000001W", EidCode::bad_field_a},
        {"1ZZ20000001N", EidCode::bad_region},  // 64
        {"12101000001G", EidCode::bad_region},  // 1
        {"1212i0000013", EidCode::bad_region},
        {"12134000000Q", EidCode::bad_serial},  // 0
        {"121340000I1F", EidCode::bad_serial},
        {"12134000o01F", EidCode::bad_serial},
        {"121340\2000001H", EidCode::bad_serial},   // byte 0x80
        {"12134\37700001K", EidCode::bad_serial},   // byte 0xFF
        {"12134\00000001K"s, EidCode::bad_serial},  // a NUL inside
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test::to_hex(as_bytes(c.text)));
        EXPECT_EQ(eid_verify(c.text), c.code);
        EidRecord record{};
        EXPECT_EQ(eid_parse(&record, c.text), c.code);
    }
}

TEST(Eid, FillsTheRecordBeforeTheRangeTests) {
    EidRecord record{};
    ASSERT_EQ(eid_parse(&record, "1ZZ20000001N"), EidCode::bad_region);
    EXPECT_EQ(record.field_a, 1023);
    EXPECT_EQ(record.region_code, 64);
    EXPECT_EQ(record.serial, 1u);
}

TEST(Eid, NeedsATextAndARecord) {
    EidRecord record{};
    EXPECT_EQ(eid_verify(std::string_view()), EidCode::no_text);
    EXPECT_EQ(eid_parse(&record, std::string_view()), EidCode::no_text);
    EXPECT_EQ(eid_parse(nullptr, "12134000001P"), EidCode::no_text);
}

TEST(Eid, HasThirtyTwoUpperCaseSymbols) {
    const std::string symbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    for (int code = 0; code < 256; ++code) {
        const char character = static_cast<char>(code);
        const auto at = symbols.find(character);
        const uint8_t value = at == std::string::npos ? kEidNotSymbol : static_cast<uint8_t>(at);
        EXPECT_EQ(eid_symbol_value(character), value) << code;
    }
}

}  // namespace
}  // namespace vyx
