// The client's own directory servers (kvr): six entries, where the first directory query goes.
#pragma once

#include <array>
#include <string_view>

#include "wire/server_entry.h"

namespace vyx {

constexpr int kClientKvrCount = 6;
// The HTTP port of a directory server, when nobody says otherwise.
constexpr uint32_t kDefaultKvrPort = 35553;

using KvrTable = std::array<vyx_server_entry_t, kClientKvrCount>;

// A copy. Entry 0 is the installation's own (empty unless configured), 1 to 5 are built in, until the
// application replaces them all.
KvrTable vyx_client_kvr_table();

// The configured host for entry 0, cut to fit.
void vyx_client_kvr_set_first_host(std::string_view host);

}  // namespace vyx
