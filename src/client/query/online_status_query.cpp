// The online status query: one request per region, each to a few of the region's device-index servers
// (dsidx) at once, by datagram or over a connection to each. The first good answer to a request ends it;
// a server that fails counts against itself alone, and the others are still waited for.
#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/query/eid_groups.h"
#include "client/query/query.h"
#include "client/query/query_messages.h"
#include "client/query/query_support.h"
#include "client/worker/directory.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "net/resolver.h"
#include "net/rpc.h"

namespace vyx {
namespace {

// How long each pass waits for answers. A connection costs a few round trips more than a datagram.
constexpr uint64_t kUdpWaitMs = 10'000;
constexpr uint64_t kTcpWaitMs = 15'000;
// A request's index travels as msg_id; the second pass adds no request beyond it.
constexpr int kMaxRequestIndex = 1024;
// Room for the largest datagram, so that every answer is received whole.
constexpr size_t kDatagramCapacity = 65'536;
// Datagrams read in one wake-up before the others get their turn.
constexpr int kDatagramsPerWake = 64;

using Answer = Vyxpdsidx__Adk__GetDevStatusResp;

void free_texts(vyxc_dev_online_status_item_t& item) noexcept {
    vyx_free(const_cast<char*>(item.eid));
    item = {};
}

using StatusItems = QueryRecords<vyxc_dev_online_status_item_t, free_texts>;

class StatusQuery;
struct Request;

enum class ServerState { kWaiting, kFailed, kAnswered };

// A server asked for one request. Its exchange, over TCP, keeps a pointer to it.
struct Server {
    Request* request = nullptr;
    vyx_sock_addr_t address{};
    ServerState state = ServerState::kWaiting;
    vyx_rpc_ptr exchange;
};

struct Request {
    StatusQuery* query = nullptr;
    int index = 0;
    uint32_t region_code = 0;
    bool answered = false;
    std::deque<Server> servers;

    bool pending() const {
        return !answered && std::ranges::any_of(servers, [](const Server& server) {
            return server.state == ServerState::kWaiting;
        });
    }
};

class StatusQuery {
public:
    StatusQuery(std::span<const char* const> eids, bool tcp) : eids_(eids), tcp_(tcp) {}
    StatusQuery(const StatusQuery&) = delete;
    ~StatusQuery() {
        requests_.clear();
        if (serv_ && socket_) vyx_serv_del_socket(*serv_, socket_.get());
    }

    int run(vyxc_dev_online_status_t& out);

private:
    const char* transport() const { return tcp_ ? "tcp" : "udp"; }
    int open_service();
    int open_socket();
    int send(PassWait& pass, uint32_t region_code, const std::vector<int>& ids);
    int send_to(PassWait& pass, Request& request, const vyx_server_entry_t& entry, ByteView packet);
    static void _vyxc_dev_online_status_udp_read_proc(vyx_socket_t* socket, void* user);
    void take_datagram(ByteView packet, const vyx_sock_addr_t& from);
    static int on_tcp_answer(vyx_rpc_t* rpc, int ec, ByteView received, const vyx_sock_addr_t* peer,
                             void* user);
    int take_tcp_answer(Server& server, int ec, ByteView received);
    void take_answer(Server& server, const Answer& answer);
    std::optional<uint64_t> wait_limit() const { return tcp_ ? kTcpWaitMs : kUdpWaitMs; }
    bool answered(const std::vector<int>& ids) const;
    bool pending_from(size_t first_request) const;
    void end_pass();

    std::span<const char* const> eids_;
    const bool tcp_;
    EidGroups groups_;
    StatusItems items_;
    std::vector<bool> online_;  // by the index of an id's first copy
    int online_count_ = 0;
    vyx_serv_ptr serv_;
    vyx_socket_ptr socket_;  // the UDP variant's own
    Buffer datagram_;
    std::deque<Request> requests_;  // their exchanges and the socket go before the service
    int next_index_ = 1;
};

int StatusQuery::run(vyxc_dev_online_status_t& out) {
    // Over UDP the service and the socket come first, over TCP the ids.
    if (!tcp_) {
        if (const int result = open_service(); result != 0) return result;
    }
    if (!items_.make(eids_, "get dev online status failed, alloc mem failed, data_len=%d")) {
        return VYXC_ERR_NO_MEMORY;
    }
    if (const int result = groups_.build(eids_); result != 0) return result;
    online_.assign(eids_.size(), false);
    if (tcp_) {
        if (const int result = open_service(); result != 0) return result;
    }
    const DirectoryView directory = directory_view();

    // Each group's request carries the ids without region too. When the current region has no group,
    // it is asked for them in a request of their own.
    const std::vector<int>& no_region = groups_.no_region();
    std::vector<int> all(eids_.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    {
        PassWait pass(*serv_, wait_limit(), [&] { return answered(all); });
        for (const EidGroups::Group& group : groups_.groups()) {
            std::vector<int> ids;
            std::ranges::merge(group.members, no_region, std::back_inserter(ids));
            if (const int result = send(pass, group.region_code, ids); result != 0) return result;
        }
        if (!no_region.empty() && directory.known && !groups_.has_group(directory.current_code)) {
            if (const int result = send(pass, directory.current_code, no_region); result != 0) return result;
        }
        if (const int result = pass.wait([&] { return !pending_from(0); }); result != 0) return result;
    }

    // Ids without region that those regions did not list are asked of every other region.
    if (!answered(no_region)) {
        end_pass();
        const size_t first = requests_.size();
        PassWait pass(*serv_, wait_limit(), [&] { return answered(no_region); });
        for (const uint32_t code : directory.codes) {
            if (next_index_ > kMaxRequestIndex) break;
            if (code == directory.current_code || groups_.has_group(code)) continue;
            if (const int result = send(pass, code, no_region); result != 0) return result;
        }
        if (const int result = pass.wait([&] { return !pending_from(first); }); result != 0) return result;
    }
    const auto [count, items] = items_.release();
    out = {count, items};
    return online_count_;
}

int StatusQuery::open_service() {
    serv_ = vyx_serv_create(/*with_lock=*/false);
    if (!serv_) return VYXC_ERR_INIT_RESOURCES;
    return tcp_ ? 0 : open_socket();
}

int StatusQuery::open_socket() {
    socket_ = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kDatagram);
    if (!socket_) return VYXC_ERR_CREATE_SOCKET;
    if (!datagram_.reserve(kDatagramCapacity)) return VYXC_ERR_NO_MEMORY;
    if (vyx_serv_add_socket(*serv_, socket_.get(),
                            {&_vyxc_dev_online_status_udp_read_proc, nullptr, nullptr, this}) != 0) {
        socket_.reset();
        return VYXC_ERR_BIND_SERVICE;
    }
    return 0;
}

// A region without servers gets no request. 0, or the error that ends the query.
int StatusQuery::send(PassWait& pass, uint32_t region_code, const std::vector<int>& ids) {
    vyx_server_list_t first, second;
    _vyxc_get_region_dsidx_lists(region_code, first, second);
    // Over UDP two of the first list and one of the second; over TCP two, from the second list only
    // when the first has fewer.
    std::vector<vyx_server_entry_t> chosen = choose_servers(first, 2);
    const int from_second = tcp_ ? 2 - static_cast<int>(chosen.size()) : 1;
    std::ranges::copy(choose_servers(second, from_second), std::back_inserter(chosen));

    Request& request = requests_.emplace_back();
    request.query = this;
    request.index = next_index_++;
    request.region_code = region_code;
    std::vector<char*> texts;
    for (const int id : ids) texts.push_back(const_cast<char*>(eids_[id]));
    auto message = make_message<Vyxpdsidx__Adk__GetDevStatusReq>();
    VYX_SET(message, msg_id, static_cast<uint32_t>(request.index));
    message.n_uoid_eid_list = texts.size();
    message.uoid_eid_list = texts.data();
    Buffer packet;
    if (const int length = _vyxc_pack_dsidx_get_dev_status_req(message, packet); length < 1) {
        VYX_ERROR("write get dev online status request failed, ret=%d", length);
        return length;
    }
    for (const vyx_server_entry_t& entry : chosen) {
        if (const int result = send_to(pass, request, entry, packet); result != 0) return result;
    }
    return 0;
}

int StatusQuery::send_to(PassWait& pass, Request& request, const vyx_server_entry_t& entry, ByteView packet) {
    // Over TCP once the service has room. A pass that is over first, or an answer to the request that
    // came meanwhile, leaves the server unasked.
    if (tcp_) {
        if (const int room = pass.make_room(); room <= 0 || request.answered) return std::min(room, 0);
    }
    Server server{.request = &request};
    const auto port = static_cast<uint16_t>(tcp_ ? entry.port : entry.second_port);
    if (vyx_resol_get_addr(server.address, entry.host_text(), port, kResolveLimitMs) != 0) {
        VYX_ERROR("parse host name failed");
        return VYXC_ERR_PARSE_ADDR;
    }
    if (!tcp_) {
        // The status socket is IPv4's; a server of the other family is left to the others of the request.
        if (server.address.family != AddressFamily::kIpv4) {
            VYX_WARNING("dev online status, no udp to %s", entry.host.data());
            return 0;
        }
        if (vyx_socket_sendto(socket_.get(), packet, server.address, 0) != static_cast<int>(packet.size())) {
            VYX_ERROR("async send get dev online req failed:%d", static_cast<int>(packet.size()));
            return VYXC_ERR_SEND;
        }
        request.servers.push_back(std::move(server));
        return 0;
    }
    Buffer copy;
    if (!copy.assign(packet)) return VYXC_ERR_NO_MEMORY;
    Server& added = request.servers.emplace_back(std::move(server));
    int error = 0;
    added.exchange = vyx_rpc_request(*serv_, added.address, std::move(copy), &on_tcp_answer, &added, error);
    if (!added.exchange) {
        request.servers.pop_back();
        VYX_ERROR("async send get dev online status req failed:%d", error);
        return error;
    }
    return 0;
}

void StatusQuery::_vyxc_dev_online_status_udp_read_proc(vyx_socket_t* socket, void* user) {
    auto& query = *static_cast<StatusQuery*>(user);
    for (int i = 0; i < kDatagramsPerWake; ++i) {
        vyx_sock_addr_t from;
        query.datagram_.clear();
        const int received = vyx_socket_recvfrom(socket, query.datagram_.spare(), from, 0);
        if (received < 1) return;
        query.datagram_.commit(static_cast<size_t>(received));
        query.take_datagram(query.datagram_, from);
    }
}

// Only a server that a request was sent to is heard, and only for that request: anyone else could
// guess a msg_id.
void StatusQuery::take_datagram(ByteView packet, const vyx_sock_addr_t& from) {
    const auto header = vyxtp_read_pkg_header(packet);
    if (!header) {
        VYX_DEBUG("parse message header failed, pkglen=%d", static_cast<int>(packet.size()));
        return;
    }
    if (header->service_type != kDsidxGetDevStatusResp.service_type ||
        header->type != kDsidxGetDevStatusResp.type)
        return;
    std::vector<Server*> asked;
    for (Request& request : requests_) {
        for (Server& server : request.servers) {
            if (server.address == from) asked.push_back(&server);
        }
    }
    if (asked.empty()) {
        VYX_WARNING("dev online status response from a host not asked, dropped");
        return;
    }
    const auto answer = _vyxc_unpack_dsidx_get_dev_status_resp(packet);
    if (!answer) {
        VYX_ERROR("parse dev online status response through udp failed, ret=%d", VYXC_ERR_PARSE_DATA);
        for (Server* server : asked) {
            if (server->state == ServerState::kWaiting) server->state = ServerState::kFailed;
        }
        return;
    }
    VYX_DEBUG("adk receive get dev online status response through udp, msg_id=%d",
              static_cast<int>(answer->msg_id));
    const auto server = std::ranges::find_if(asked, [&](const Server* s) {
        return answer->has_msg_id && s->request->index == static_cast<int>(answer->msg_id);
    });
    if (server == asked.end()) {
        VYX_WARNING("dev online status response for a request not sent to that host, dropped");
        return;
    }
    take_answer(**server, *answer);
}

int StatusQuery::on_tcp_answer(vyx_rpc_t*, int ec, ByteView received, const vyx_sock_addr_t*, void* user) {
    Server& server = *static_cast<Server*>(user);
    return server.request->query->take_tcp_answer(server, ec, received);
}

// The exchange belongs to one server and one request, whatever msg_id the answer carries.
int StatusQuery::take_tcp_answer(Server& server, int ec, ByteView received) {
    if (ec < 0) {
        VYX_ERROR("get dev online status through tcp failed, ec=%d", ec);
        server.state = ServerState::kFailed;
        server.exchange.reset();
        return 1;
    }
    if (!packet_complete(received)) {
        const auto header = vyxtp_read_pkg_header(received);
        VYX_DEBUG("dev_online_status_response proc, tcp not received complete, header.body_length=%d,len=%d",
                  header ? static_cast<int>(header->body_length) : 0, static_cast<int>(received.size()));
        return 0;
    }
    const auto answer = _vyxc_unpack_dsidx_get_dev_status_resp(received);
    if (!answer) {
        VYX_ERROR("parse dev online status responsethrough tcp failed, ret=%d", VYXC_ERR_PARSE_DATA);
        server.state = ServerState::kFailed;
    } else {
        VYX_DEBUG("adk receive get dev online status response through tcp, msg_id=%d",
                  static_cast<int>(answer->msg_id));
        take_answer(server, *answer);
    }
    server.exchange.reset();
    return 1;
}

void StatusQuery::take_answer(Server& server, const Answer& answer) {
    if (server.state == ServerState::kAnswered) return;
    if (number_of(answer.code) != VYXPDSIDX__BASE__RESP_CODE__RC_SUCCESS) {
        VYX_ERROR("get dev online status through %s failed, resp code error", transport());
        server.state = ServerState::kFailed;
        return;
    }
    server.state = ServerState::kAnswered;
    server.request->answered = true;
    for (size_t k = 0; k < answer.n_uoid_eid_list; ++k) {
        const char* eid = answer.uoid_eid_list[k];
        const int first = eid ? groups_.first_of(eid) : -1;
        if (first < 0) continue;
        groups_.for_each_copy(first, [&](int index) { items_[index].online = 1; });
        if (!online_[first]) {
            online_[first] = true;
            ++online_count_;
        }
    }
}

bool StatusQuery::answered(const std::vector<int>& ids) const {
    return std::ranges::all_of(ids, [&](int id) { return online_[groups_.first_of(id)]; });
}

bool StatusQuery::pending_from(size_t first_request) const {
    return std::any_of(requests_.begin() + static_cast<std::ptrdiff_t>(first_request), requests_.end(),
                       [](const Request& request) { return request.pending(); });
}

// Over TCP a later answer is not waited for. A datagram that comes later still counts.
void StatusQuery::end_pass() {
    if (!tcp_) return;
    for (Request& request : requests_) {
        for (Server& server : request.servers) {
            server.exchange.reset();
            if (server.state == ServerState::kWaiting) server.state = ServerState::kFailed;
        }
    }
}

int get_status(int count, const char* const* eids, vyxc_dev_online_status_t* out, bool tcp) {
    if (out) *out = {};
    if (count < 1 || !eids || !out) return VYXC_ERR_INVALID_PARAM;
    StatusQuery query(std::span(eids, static_cast<size_t>(count)), tcp);
    return query.run(*out);
}

}  // namespace

int _vyxc_get_dev_online_status_udp(int count, const char* const* eids, vyxc_dev_online_status_t* out) {
    return get_status(count, eids, out, /*tcp=*/false);
}

int _vyxc_get_dev_online_status_tcp(int count, const char* const* eids, vyxc_dev_online_status_t* out) {
    return get_status(count, eids, out, /*tcp=*/true);
}

void _vyxc_free_dev_online_status(vyxc_dev_online_status_t* result) noexcept {
    if (result) StatusItems::free_records(result->count, result->items);
}

}  // namespace vyx
