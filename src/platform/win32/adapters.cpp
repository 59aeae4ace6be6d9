#include "platform/adapters.h"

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

std::optional<std::vector<vyx_sock_addr_t>> local_addresses() {
    const auto table = query_adapters();
    if (!table) return std::nullopt;

    std::vector<vyx_sock_addr_t> addresses;
    for (const auto* adapter = table->data(); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (const auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            append_if_ip(addresses, unicast->Address.lpSockaddr);
        }
    }
    return addresses;
}

}  // namespace vyx::platform
