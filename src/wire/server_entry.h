// The record of a server that the cloud side talks to, filled from the addresses in server answers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "proto/schemas.h"

namespace vyx {

constexpr size_t kServerNameSize = 64;   // an eid of up to 63 characters
constexpr size_t kServerHostSize = 256;  // a DNS name of up to 255

// Its layout is that of the directory cache file.
struct vyx_server_entry_t {
    std::array<char, kServerNameSize> name{};  // NUL-terminated; empty when none is known
    std::array<char, kServerHostSize> host{};  // a host name, or numeric IPv4 or IPv6 text
    uint32_t port = 0;
    uint32_t second_port = 0;  // the UDP port of a dsidx; 0 for the others

    std::string_view name_text() const { return name.data(); }
    std::string_view host_text() const { return host.data(); }
};
static_assert(sizeof(vyx_server_entry_t) == 328);

// Up to kMaxServersPerList servers of one kind.
constexpr int kMaxServersPerList = 4;
struct vyx_server_list_t {
    std::array<vyx_server_entry_t, kMaxServersPerList> items{};
    int32_t count = 0;

    const vyx_server_entry_t* begin() const { return items.data(); }
    const vyx_server_entry_t* end() const { return items.data() + count; }
};
static_assert(sizeof(vyx_server_list_t) == 1316);

// Copies `text` into a fixed field, cut to fit with its terminator.
template <size_t N>
void copy_text(std::array<char, N>& field, std::string_view text) {
    const size_t length = text.copy(field.data(), N - 1);
    field[length] = '\0';
}

// Nothing happens without `entry` or `address`. The host is empty when the address is malformed.
void vyx_sdk_set_server_entry(vyx_server_entry_t* entry, const char* eid, const Vyxp__Base__Address* address,
                              uint32_t port, uint32_t second_port);

}  // namespace vyx
