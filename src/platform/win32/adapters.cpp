#include "platform/adapters.h"

#include <algorithm>

#include "platform/native_socket.h"

// Only after the socket headers, or it leaves out everything that holds an address.
#include <iphlpapi.h>

namespace vyx::platform {
namespace {

// Enough for most machines, which spares them a second, slow, query.
constexpr ULONG kFirstTableBytes = 16 * 1024;

// An adapter may appear between learning the table's size and asking for it.
constexpr int kMaxQueries = 4;

// The first element starts a linked list, and the rest is the room that list lives in.
using AdapterTable = std::vector<IP_ADAPTER_ADDRESSES>;

std::optional<AdapterTable> query_adapters() {
    constexpr ULONG kUnicastOnly = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG bytes = kFirstTableBytes;
    for (int query = 0; query < kMaxQueries; ++query) {
        AdapterTable table(bytes / sizeof(IP_ADAPTER_ADDRESSES) + 1);
        const ULONG result = GetAdaptersAddresses(AF_UNSPEC, kUnicastOnly, nullptr, table.data(), &bytes);
        if (result == NO_ERROR) return table;
        if (result != ERROR_BUFFER_OVERFLOW) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<Adapter>> adapters() {
    const auto table = query_adapters();
    if (!table) return std::nullopt;

    std::vector<Adapter> result;
    for (const auto* entry = table->data(); entry; entry = entry->Next) {
        if (entry->OperStatus != IfOperStatusUp) continue;
        Adapter& adapter = result.emplace_back(Adapter{.name = entry->AdapterName ? entry->AdapterName : ""});
        const size_t length = std::min<size_t>(entry->PhysicalAddressLength, sizeof entry->PhysicalAddress);
        adapter.hardware_address.assign(entry->PhysicalAddress, entry->PhysicalAddress + length);
        for (const auto* unicast = entry->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            append_if_ip(adapter.addresses, unicast->Address.lpSockaddr);
        }
    }
    return result;
}

}  // namespace vyx::platform
