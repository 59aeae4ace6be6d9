// Device ids: twelve symbols that carry a version, a first field, the device's region, a serial number
// and a check symbol. Ids are made and checked with this one alphabet and this one check, here and on
// the devices. Any thread may call these functions; none allocates but eid_encode, none throws but it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx {

// [version][field_a: 2][region_code: 2][serial: 6][check], each one symbol of 5 bits.
constexpr size_t kEidLength = 12;

// What eid_symbol_value gives for a character that is not a symbol.
constexpr uint8_t kEidNotSymbol = 0xFF;

// Why a text is not a device id: the first check that fails. Callers turn any of them into their own
// error code.
enum class EidCode : uint32_t {
    valid = 0,
    no_text = 0xF001,
    bad_check = 0xF002,
    bad_version_symbol = 0xF004,  // the first symbol is not a version at all (1..9)
    bad_version = 0xF005,         // a version, but not one that we read
    bad_length = 0xF006,
    bad_field_a = 0xF007,
    bad_region = 0xF008,
    bad_serial = 0xF00A,
};

struct EidRecord {
    uint8_t version;
    uint16_t field_a;      // 65..1023
    uint16_t region_code;  // 0 for a device without region, else 65..1023
    uint32_t serial;       // 1..2^30-1
    uint8_t check_value;   // the value of the last symbol
};

// A view whose data is null is no text; an empty text is a text, and fails as the wrong version.
EidCode eid_verify(std::string_view eid);

// As eid_verify, and fills `out` once the check symbol matches, also when a field is then out of range.
// A null `out` gives no_text.
EidCode eid_parse(EidRecord* out, std::string_view eid);

// The id of version 1 with these fields, or an empty text when one of them is out of range.
std::string eid_encode(uint16_t field_a, uint16_t region_code, uint32_t serial);

// The value of an id character, 0..31, or kEidNotSymbol. Letters are symbols in upper case only.
uint8_t eid_symbol_value(char character);

// The check value of an id's first eleven characters: the low 5 bits of the first byte of their MD5
// digest, or kEidNotSymbol in the unlikely case that the crypto library cannot hash.
uint8_t eid_check_symbol(std::string_view body);

}  // namespace vyx
