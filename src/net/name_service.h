// What the resolver asks of the system. A test answers in its place, and so needs no DNS.
#pragma once

#include <functional>

#include "platform/adapters.h"
#include "platform/lookup.h"

namespace vyx {

// Called from several threads at once.
struct NameService {
    std::function<decltype(platform::lookup_host)> lookup_host = platform::lookup_host;
    std::function<decltype(platform::local_addresses)> local_addresses = platform::local_addresses;
};

// vyx_resol_init, with `names` as the source of its answers.
int vyx_resol_init_with(const NameService& names);

}  // namespace vyx
