// What the query tests share: the network, packets written and read, and answers of the servers.
#pragma once

#include <string>
#include <vector>

#include "client/query/query_messages.h"
#include "fake_servers.h"

namespace vyx::test {

class QueryTest : public NetTest {};

template <class M>
Bytes packet_of(const M& message, PacketKind kind) {
    Buffer out;
    if (pack_packet_of_kind(kind, message.base, out) < 0) throw std::runtime_error("pack");
    return Bytes(out.begin(), out.end());
}

// The packet header and the 12-character ids, as the requests carry them.
inline std::string id_field(const std::string& eid) {
    return "12 0C '" + eid + "'";
}

}  // namespace vyx::test
