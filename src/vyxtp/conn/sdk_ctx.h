// What the application and the upper layers register for all connections of one kind.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kernel/buffer.h"
#include "platform/address.h"
#include "platform/socket.h"
#include "vyx_client.h"
#include "vyxtp/conn/p2p_connor.h"
#include "vyxtp/session/vyxtp.h"

namespace vyx {

constexpr uint32_t kServiceCount = 1024;

// The procs of a service run on the thread that drives the connection, with no lock held; a null proc
// is an event that the service does not handle. conn_closed_proc runs on whichever thread ends the
// connection, once all others have returned, and may be called twice.

// A service whose streams this side opens.
struct vyx_service_t {
    uint32_t id;
    void (*conn_closed_proc)(int conn, int ec, const char* em);
    void (*start_response_proc)(int conn, int stream, int ec, ByteView response);
    void (*stop_proc)(int conn, int stream);
    void (*data_proc)(int conn, int stream, ByteView data);
};

// A service that serves the peer's streams and requests.
struct vyx_rpc_service_t {
    uint32_t id;
    void (*conn_closed_proc)(int conn, int ec, const char* em);
    // A negative result refuses the stream.
    int (*start_proc)(int conn, int stream, ByteView request, Buffer& response);
    void (*stop_proc)(int conn, int stream);
    void (*data_proc)(int conn, int stream, ByteView data);
    // A notify has request id 0.
    int (*rpc_request_proc)(int conn, int stream, uint32_t command, uint32_t req_id, ByteView request);
};

// Services by id. Records are constants that live as long as the process, so a worker that has just
// fetched one is not harmed by its removal.
template <class Service>
class ServiceTable {
public:
    void add(const Service& service) { entries_.at(service.id) = &service; }
    void remove(uint32_t id) { entries_.at(id) = nullptr; }

    void clear() {
        for (auto& entry : entries_) entry = nullptr;
    }

    // One proc of one service; null when there is no such service or it has no such proc.
    template <class Proc>
    Proc find(uint32_t id, Proc Service::*proc) const {
        const Service* service = id < kServiceCount ? entries_[id].load() : nullptr;
        return service ? service->*proc : nullptr;
    }

private:
    std::array<std::atomic<const Service*>, kServiceCount> entries_{};
};

using vyx_verify_user_proc_t = int (*)(int conn, const char* user, const char* password, const char* peer);
using vyx_dev_info_proc_t = int (*)(int conn, vyxc_dev_info_t* out);
// The encrypt type of the device at this address; negative while that is not known.
using vyx_encrypt_type_proc_t = int (*)(const vyx_sock_addr_t& device);

// Where this side may be reached on a direct path, and the trans port's UDP sockets that the path is
// punched from (kNoHandle for a family that is not open).
struct TransInfo {
    AddressList candidates;
    AddressList upnp;  // this side's ports that its gateway maps by UPnP
    SocketHandle udp4 = kNoHandle;
    SocketHandle udp6 = kNoHandle;
};

// Fills `out` for the connection `conn` to the device `eid`. 0, or an error.
using vyx_trans_info_proc_t = int (*)(int conn, std::string_view eid, TransInfo& out);

// The traversal connector that a kind's connections punch their paths with. A process has one
// (p2p_connor.h); a test that plays both ends of a path in one process gives the device's kind another.
struct TraversalConnector {
    int (*add_task)(uint32_t session, std::string_view eid, vyx_p2p_connor_result_proc result_proc,
                    const P2pTaskContext& context, int role_flag);
    int (*add_task_addr)(uint32_t session, std::string_view eid, SocketHandle socket,
                         const vyx_sock_addr_t& address);
    int (*add_upnp_addr)(uint32_t session, std::string_view eid, SocketHandle socket,
                         const vyx_sock_addr_t& address);
    uint32_t (*new_session)();
};

extern const TraversalConnector kProcessConnector;

struct vyx_sdk_ctx_t {
    std::atomic<vyxc_connect_event_proc_t> connect_event_proc{};
    std::atomic<vyx_encrypt_type_proc_t> encrypt_type_proc{};
    std::atomic<vyx_trans_info_proc_t> trans_info_proc{};
    std::atomic<vyxc_crypt_proc_t> encrypt_proc{};
    std::atomic<vyxc_crypt_proc_t> decrypt_proc{};

    ServiceTable<vyx_service_t> stream_services;
    ServiceTable<vyx_rpc_service_t> rpc_services;

    // For the accepting side of a login. The app kit sets none of them, and so accepts any login.
    // The keys may be written only while there is no connection.
    std::atomic<vyx_verify_user_proc_t> verify_user_proc{};
    std::atomic<vyx_dev_info_proc_t> dev_info_proc{};
    std::vector<uint8_t> private_key;
    std::vector<uint8_t> public_key;

    std::atomic<int> client_type{};

    struct BufferSizes {
        std::atomic<int> send{};
        std::atomic<int> recv{};
    };
    BufferSizes tcp_buffers;
    BufferSizes udt_buffers;

    // The traversal connector that this kind's direct paths are punched with.
    std::atomic<const TraversalConnector*> connector{&kProcessConnector};
};

vyx_sdk_ctx_t& vyx_sdk_ctx(int kind);

// Gives a connection's socket the sizes; a failure is logged for the connection, and is not its end.
void vyx_sdk_set_buffer_sizes(vyx_socket_t* socket, const vyx_sdk_ctx_t::BufferSizes& sizes, int conn_id);

// Forgets everything that was registered for the app kit, and opens its handle table. Returns 0.
int vyx_adk_ctx_init(int client_type);

// Closes the connections that are still live, and waits for every set-up thread, also those of
// connections closed from a callback. Once it returns, no callback of a connection runs or starts.
void vyx_adk_ctx_uninit();

// True from vyx_adk_ctx_init until vyx_adk_ctx_uninit: what the application registers now stays.
bool vyx_adk_ctx_ready();

}  // namespace vyx
