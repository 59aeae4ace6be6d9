#include "eid/eid.h"

#include <array>
#include <limits>

#include <mbedtls/md.h>

namespace vyx {
namespace {

// No I, L, O or U, which a person reading an id out misreads as 1, 1, 0 and V.
constexpr std::string_view kSymbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr unsigned kBitsPerSymbol = 5;
constexpr uint8_t kSymbolMask = (1U << kBitsPerSymbol) - 1;
static_assert(kSymbols.size() == size_t{1} << kBitsPerSymbol);

// Indexed by character code; the codes from 128 up are no symbols and are never looked up.
constexpr auto kSymbolValues = [] {
    std::array<uint8_t, 128> values{};
    values.fill(kEidNotSymbol);
    for (size_t value = 0; value < kSymbols.size(); ++value) {
        values[static_cast<unsigned char>(kSymbols[value])] = static_cast<uint8_t>(value);
    }
    return values;
}();

constexpr uint8_t kVersion = 1;
constexpr uint8_t kLastVersion = 9;
constexpr size_t kBodyLength = kEidLength - 1;  // what the check symbol covers

// Where each field's symbols stand, most significant first.
constexpr size_t kFieldAAt = 1, kFieldALength = 2;
constexpr size_t kRegionAt = 3, kRegionLength = 2;
constexpr size_t kSerialAt = 5, kSerialLength = 6;

constexpr uint32_t kFieldMin = 65;  // for field_a and a region alike
constexpr uint32_t kFieldMax = 1023;
constexpr uint32_t kSerialMin = 1;
constexpr uint32_t kSerialMax = (uint32_t{1} << (kBitsPerSymbol * kSerialLength)) - 1;
constexpr uint16_t kNoRegion = 0;

constexpr bool in_field_range(uint32_t value) {
    return value >= kFieldMin && value <= kFieldMax;
}

// A field with a character that is no symbol reads as all ones, which no field's range admits.
template <class Field>
Field decode_field(std::string_view symbols) {
    uint32_t value = 0;
    for (char character : symbols) {
        const uint8_t symbol = eid_symbol_value(character);
        if (symbol == kEidNotSymbol) return std::numeric_limits<Field>::max();
        value = (value << kBitsPerSymbol) | symbol;
    }
    return static_cast<Field>(value);
}

uint32_t eid_decode_serial(std::string_view symbols) {
    return decode_field<uint32_t>(symbols);
}

// The version, the length and the check symbol, in that order.
EidCode eid_check(uint8_t version, std::string_view eid) {
    if (version < kVersion || version > kLastVersion) return EidCode::bad_version_symbol;
    if (version != kVersion) return EidCode::bad_version;
    if (eid.size() != kEidLength) return EidCode::bad_length;
    if (eid_symbol_value(eid[kBodyLength]) != eid_check_symbol(eid.substr(0, kBodyLength))) {
        return EidCode::bad_check;
    }
    return EidCode::valid;
}

// `eid` has passed eid_check.
EidCode eid_decode(EidRecord& out, std::string_view eid) {
    out = {
        .version = kVersion,
        .field_a = decode_field<uint16_t>(eid.substr(kFieldAAt, kFieldALength)),
        .region_code = decode_field<uint16_t>(eid.substr(kRegionAt, kRegionLength)),
        .serial = eid_decode_serial(eid.substr(kSerialAt, kSerialLength)),
        .check_value = eid_symbol_value(eid[kBodyLength]),
    };
    if (!in_field_range(out.field_a)) return EidCode::bad_field_a;
    if (out.region_code != kNoRegion && !in_field_range(out.region_code)) return EidCode::bad_region;
    if (out.serial < kSerialMin || out.serial > kSerialMax) return EidCode::bad_serial;
    return EidCode::valid;
}

void encode_field(std::string& out, uint32_t value, size_t length) {
    for (size_t shift = length * kBitsPerSymbol; shift > 0; shift -= kBitsPerSymbol) {
        out += kSymbols[(value >> (shift - kBitsPerSymbol)) & kSymbolMask];
    }
}

}  // namespace

uint8_t eid_symbol_value(char character) {
    const auto code = static_cast<unsigned char>(character);
    return code < kSymbolValues.size() ? kSymbolValues[code] : kEidNotSymbol;
}

uint8_t eid_check_symbol(std::string_view body) {
    const mbedtls_md_info_t* md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
    std::array<unsigned char, 16> digest{};
    if (md5 == nullptr || mbedtls_md(md5, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                     digest.data()) != 0) {
        return kEidNotSymbol;
    }
    return digest[0] & kSymbolMask;
}

EidCode eid_parse(EidRecord* out, std::string_view eid) {
    if (out == nullptr || eid.data() == nullptr) return EidCode::no_text;
    // The version decides how the rest is read, so it is looked at before the length: an empty text
    // shows its terminator there, which is no symbol.
    const uint8_t version = eid_symbol_value(eid.empty() ? '\0' : eid.front());
    if (const EidCode checked = eid_check(version, eid); checked != EidCode::valid) return checked;
    return eid_decode(*out, eid);
}

EidCode eid_verify(std::string_view eid) {
    EidRecord unused{};
    return eid_parse(&unused, eid);
}

std::string eid_encode(uint16_t field_a, uint16_t region_code, uint32_t serial) {
    if (!in_field_range(field_a) || (region_code != kNoRegion && !in_field_range(region_code)) ||
        serial < kSerialMin || serial > kSerialMax) {
        return {};
    }
    std::string eid(1, kSymbols[kVersion]);
    eid.reserve(kEidLength);
    encode_field(eid, field_a, kFieldALength);
    encode_field(eid, region_code, kRegionLength);
    encode_field(eid, serial, kSerialLength);
    const uint8_t check = eid_check_symbol(eid);
    if (check == kEidNotSymbol) return {};
    eid += kSymbols[check];
    return eid;
}

}  // namespace vyx
