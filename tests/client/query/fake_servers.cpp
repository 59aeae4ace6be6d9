#include "fake_servers.h"

#include <chrono>
#include <stdexcept>

#include "client/query/query_messages.h"
#include "eid/eid.h"

namespace vyx::test {
namespace {

// How long a server's thread waits on its socket before it looks whether it is to stop.
constexpr int kPollMs = 20;

bool readable(const vyx_socket_ptr& socket, int ms) {
    bool ready = false;
    return vyx_socket_poll(socket.get(), &ready, nullptr, ms) == 1 && ready;
}

vyx_server_list_t server_list(const std::vector<ServerSpec>& servers) {
    vyx_server_list_t list;
    for (const ServerSpec& spec : servers) {
        vyx_server_entry_t& entry = list.items[static_cast<size_t>(list.count++)];
        copy_text(entry.name, "srv@" + spec.host + ":" + std::to_string(spec.port));
        copy_text(entry.host, spec.host);
        entry.port = spec.port;
        entry.second_port = spec.second_port;
    }
    return list;
}

}  // namespace

FakeServer::FakeServer(SocketType type, std::string_view literal, Handler handler)
    : socket_(bound(type, literal)), port_(local_address(socket_).port), handler_(std::move(handler)) {}

FakeServer::~FakeServer() {
    stop();
}

void FakeServer::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void FakeServer::start(std::function<void()> serve_once) {
    thread_ = std::thread([this, serve_once] {
        while (running_) serve_once();
    });
}

void FakeServer::record(const Bytes& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

std::vector<Bytes> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t FakeServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

FakeTcpServer::FakeTcpServer(std::string_view literal, Handler handler)
    : FakeServer(SocketType::kStream, literal, std::move(handler)) {
    if (vyx_socket_listen(socket_.get(), 64) != 0) throw std::runtime_error("listen");
    start([this] { serve_once(); });
}

FakeTcpServer::~FakeTcpServer() {
    stop();
}

void FakeTcpServer::serve_once() {
    if (!readable(socket_, kPollMs)) return;
    const vyx_socket_ptr client = vyx_socket_accept(socket_.get());
    if (!client) return;
    Bytes request;
    std::array<uint8_t, 65'536> buffer;
    while (running_ && !packet_complete(request)) {
        if (!readable(client, kPollMs)) continue;
        const int count = vyx_socket_recv(client.get(), buffer, 0);
        if (count < 1) return;
        request.insert(request.end(), buffer.begin(), buffer.begin() + count);
    }
    record(request);
    const Reply reply = handler_(request);
    for (size_t i = 0; i < reply.size(); ++i) {
        // A pause between pieces, so that the client is likely to read them apart.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (ByteView rest = reply[i]; !rest.empty();) {
            const int sent = vyx_socket_send(client.get(), rest, 1000);
            if (sent < 0) return;
            rest = rest.subspan(static_cast<size_t>(sent));
        }
    }
    // Lets the client read all before the connection goes.
    while (running_ && !reply.empty()) {
        if (!readable(client, kPollMs)) continue;
        if (vyx_socket_recv(client.get(), buffer, 0) < 1) break;
    }
    ++served_;
}

FakeUdpServer::FakeUdpServer(std::string_view literal, Handler handler)
    : FakeServer(SocketType::kDatagram, literal, std::move(handler)) {
    start([this] { serve_once(); });
}

FakeUdpServer::~FakeUdpServer() {
    stop();
}

vyx_sock_addr_t FakeUdpServer::last_client() const {
    std::lock_guard lock(client_mutex_);
    return client_;
}

void FakeUdpServer::serve_once() {
    if (!readable(socket_, kPollMs)) return;
    std::array<uint8_t, 65'536> buffer;
    vyx_sock_addr_t from;
    const int count = vyx_socket_recvfrom(socket_.get(), buffer, from, 0);
    if (count < 1) return;
    const Bytes request(buffer.begin(), buffer.begin() + count);
    {
        std::lock_guard lock(client_mutex_);
        client_ = from;
    }
    record(request);
    const Reply reply = handler_(request);
    for (const Bytes& datagram : reply) vyx_socket_sendto(socket_.get(), datagram, from, 1000);
    ++served_;
}

std::unique_ptr<DirectoryScope> set_directory(const std::vector<RegionSpec>& regions, int current) {
    auto table = make_region_table(static_cast<int>(regions.size()));
    for (size_t i = 0; i < regions.size(); ++i) {
        vyx_region_t& region = table->items[i];
        region.code = regions[i].code;
        region.ets = server_list(regions[i].ets);
        region.dsidx_1st = server_list(regions[i].dsidx_1st);
        region.dsidx_2nd = server_list(regions[i].dsidx_2nd);
    }
    table->current = current;
    DirectoryAccess().replace(std::move(*table));
    return std::make_unique<DirectoryScope>();
}

std::string device_id(uint16_t region_code, uint32_t serial) {
    return eid_encode(100, region_code, serial);
}

}  // namespace vyx::test
