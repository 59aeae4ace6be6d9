// Small servers of the cloud on loopback addresses, each on a thread of its own, and a directory that
// names them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/worker/directory.h"
#include "net/loopback.h"

namespace vyx::test {

// What a server sends back to one request: the pieces of an answer, sent one after another, or nothing
// at all, which leaves the connection to close unanswered.
using Reply = std::vector<Bytes>;
using Handler = std::function<Reply(const Bytes& request)>;

class FakeServer {
public:
    FakeServer(const FakeServer&) = delete;
    virtual ~FakeServer();

    uint16_t port() const { return port_; }
    std::vector<Bytes> requests() const;
    size_t request_count() const;
    // Requests whose reply has been sent whole; over TCP, whose connection has then ended too.
    size_t served_count() const { return served_; }

protected:
    FakeServer(SocketType type, std::string_view literal, Handler handler);
    void start(std::function<void()> serve_once);
    // Every derived server calls it first thing in its destructor: the thread uses its members.
    void stop();
    void record(const Bytes& request);

    vyx_socket_ptr socket_;
    uint16_t port_ = 0;
    Handler handler_;
    std::atomic<bool> running_ = true;
    std::atomic<size_t> served_ = 0;

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// Reads one packet from each connection, answers it and hangs up.
class FakeTcpServer : public FakeServer {
public:
    FakeTcpServer(std::string_view literal, Handler handler);
    ~FakeTcpServer() override;

private:
    void serve_once();
};

// Answers each datagram with the datagrams of its reply, to where it came from.
class FakeUdpServer : public FakeServer {
public:
    FakeUdpServer(std::string_view literal, Handler handler);
    ~FakeUdpServer() override;

    // Where the last request came from.
    vyx_sock_addr_t last_client() const;

private:
    void serve_once();
    mutable std::mutex client_mutex_;
    vyx_sock_addr_t client_{};
};

// A region of the directory, with servers given as (host, port, second port).
struct ServerSpec {
    std::string host;
    uint32_t port = 0;
    uint32_t second_port = 0;
};
struct RegionSpec {
    uint32_t code = 0;
    std::vector<ServerSpec> ets, dsidx_1st, dsidx_2nd;
};
// Empties the directory when it goes.
struct DirectoryScope {
    DirectoryScope() = default;
    DirectoryScope(const DirectoryScope&) = delete;
    ~DirectoryScope() { DirectoryAccess().clear(); }
};
// Replaces the directory; `current` is an index into `regions`.
[[nodiscard]] std::unique_ptr<DirectoryScope> set_directory(const std::vector<RegionSpec>& regions,
                                                            int current);

// A valid device id of the region (0 for none), made different by `serial`.
std::string device_id(uint16_t region_code, uint32_t serial);

}  // namespace vyx::test
