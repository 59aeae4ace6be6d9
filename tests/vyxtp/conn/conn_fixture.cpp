#include "vyxtp/conn/conn_fixture.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include "kernel/clock.h"
#include "kernel/log.h"
#include "net/resolver.h"
#include "support/network.h"
#include "support/udt_collected.h"
#include "udt/api.h"
#include "vyxtp/conn/conn_worker.h"

namespace vyx::test {
namespace {

using std::to_string;

ConnTest* g_test = nullptr;
std::atomic<Transport> g_transport = Transport::kTcp;

std::string text(ByteView bytes) {
    return std::string(as_text(bytes));
}

void on_event(int conn, int type, int ctype, int ec, const char* em, const char* host, int dev_arg,
              const vyxc_dev_info_t* device) {
    std::string details =
        "ctype=" + to_string(ctype) + " em=" + em + " host=" + host + " arg=" + to_string(dev_arg);
    if (device) {
        details += std::string(" device=") + device->eid + "/" + device->name + "/" +
                   to_string(device->channel_num) + "/" + device->property;
    }
    g_test->set_event_details(details);
    g_test->note({conn, -1, "event " + to_string(type) + " " + to_string(ec)});
}

constexpr vyx_service_t stream_service(uint32_t id) {
    return {id, nullptr,
            [](int conn, int stream, int ec, ByteView response) {
                g_test->note({conn, stream, "start " + to_string(ec) + " " + text(response)});
            },
            [](int conn, int stream) {
                g_test->note({conn, stream, "stop"});
            },
            [](int conn, int stream, ByteView data) {
                g_test->note({conn, stream, "data " + text(data)});
            }};
}

constexpr vyx_service_t kEcho = stream_service(kEchoService);
constexpr vyx_service_t kFlood = stream_service(kFloodService);

constexpr vyx_rpc_service_t kCommands{
    .id = kServiceCmd,
    .conn_closed_proc =
        [](int conn, int ec, const char*) {
            g_test->note({conn, -1, "closed " + to_string(ec)});
        },
    .rpc_request_proc =
        [](int conn, int stream, uint32_t command, uint32_t, ByteView data) {
            g_test->note({conn, stream, "request " + to_string(command) + " " + text(data)});
            return 0;
        }};

}  // namespace

// The reliable-UDP library keeps, for the life of the process, a record of each peer host that it has
// been connected to. One connection to the host before the leak check makes that record part of the
// start; its sockets are destroyed by the library's collector before the check begins. Once made, the
// record stays, so each host is connected to once in the program.
void ConnTest::remember_udt_peer(const char* host) {
    static std::set<std::string> remembered;
    if (remembered.contains(host)) return;
    const size_t sockets = UDT::socketCount();
    {
        vyx_sock_addr_t address;
        ASSERT_EQ(vyx_resol_parse_ip(address, host, 0), 0);
        const vyx_socket_ptr listener = sim::listen_udt_on(address);
        ASSERT_TRUE(listener);
        ASSERT_EQ(vyx_socket_getsockname(listener.get(), address), 0);
        const vyx_socket_ptr client = vyx_socket_open(kDriverUdt, address.family, SocketType::kStream);
        ASSERT_EQ(vyx_socket_connect(client.get(), address), 0);
        vyx_socket_ptr accepted;
        ASSERT_TRUE(eventually([&] { return (accepted = vyx_socket_accept(listener.get())) != nullptr; }));
    }
    // The listener rests a few seconds of the kit's clock before it goes; nothing else runs yet.
    ASSERT_TRUE(eventually([&] {
        if (UDT::socketCount() == sockets) return true;
        vyx_clock_shift(100);
        return false;
    }));
    remembered.insert(host);
}

void ConnTest::SetUp() {
    ASSERT_EQ(hold_network(), 0);
    if (g_transport.load() == Transport::kUdt) {
        remember_udt_peer("127.0.0.1");
        if (HasFatalFailure()) return;
    }
    leaks_.emplace();
    app_.emplace();
    g_test = this;
    start_kit();
}

void ConnTest::TearDown() {
    stop_kit();
    use_transport(Transport::kTcp);
    app_.reset();
    leaks_.reset();
}

void ConnTest::start_kit() {
    ASSERT_EQ(vyx_conn_worker_init(), 0);
    ASSERT_EQ(vyx_adk_ctx_init(7), 0);
    vyx_sdk_ctx_t& sdk = vyx_sdk_ctx(kKindAdk);
    sdk.connect_event_proc = on_event;
    sdk.encrypt_proc = vyxc_default_encrypt_proc;
    sdk.decrypt_proc = vyxc_default_decrypt_proc;
    sdk.stream_services.add(kEcho);
    sdk.stream_services.add(kFlood);
    sdk.rpc_services.add(kCommands);
}

void ConnTest::stop_kit() {
    vyx_adk_ctx_uninit();
    vyx_conn_worker_release();
    g_vyx_worker_instance_max_size = kMaxConnsPerWorker;
}

void ConnTest::note(const Call& call) {
    {
        const std::lock_guard lock(app_->lock);
        app_->calls[call.conn].push_back(call.what);
    }
    if (app_->hook) app_->hook(call);
}

void ConnTest::set_event_details(std::string details) {
    const std::lock_guard lock(app_->lock);
    app_->event_details = std::move(details);
}

std::string ConnTest::event_details() {
    const std::lock_guard lock(app_->lock);
    return app_->event_details;
}

std::vector<std::string> ConnTest::calls(int conn) {
    const std::lock_guard lock(app_->lock);
    return app_->calls[conn];
}

bool ConnTest::wait_for(int conn, const std::string& what) {
    return eventually([&] { return std::ranges::count(calls(conn), what) > 0; });
}

bool ConnTest::wait_until_gone(int conn) {
    return eventually([&] { return !vyx_conn_exists(kKindAdk, conn); });
}

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::kUdt ? "OverUdt" : "OverTcp";
}

void ConnTest::use_transport(Transport transport) {
    g_transport = transport;
}

int ConnTest::connect(std::string_view host, int port, const char* password, int encrypt_type) {
    const ConnRef conn = vyx_conn_alloc();
    if (!conn) return VYXC_ERR_ALLOC_CONTEXT;
    conn->encrypt_type = encrypt_type;
    const int result =
        vyx_conn_connect_host(*conn, host, port, kUser, password, g_transport.load() == Transport::kTcp);
    return result == 0 ? conn->id : result;
}

int ConnTest::connect(const vyx_sock_addr_t& address, const char* password, int encrypt_type) {
    return connect(platform::host_text(address), address.port, password, encrypt_type);
}

int ConnTest::log_in(const TestDevice& device) {
    const int conn = connect(device.address());
    EXPECT_TRUE(wait_for(conn, "event 1 0"));
    return conn;
}

void ConnTest::close(int id) {
    if (const ConnRef conn = vyx_conn_get(kKindAdk, id)) vyx_conn_disconnect(*conn);
}

int ConnTest::open(int id, uint32_t service, std::string_view request) {
    const ConnRef conn = vyx_conn_get(kKindAdk, id);
    return conn ? vyx_conn_open_stream(*conn, service, as_bytes(request)) : VYXC_ERR_INVALID_HANDLE;
}

int ConnTest::send(int id, int stream, std::string_view data) {
    const ConnRef conn = vyx_conn_get(kKindAdk, id);
    if (!conn) return VYXC_ERR_INVALID_HANDLE;
    return vyx_conn_send_msg(*conn, {static_cast<uint16_t>(stream), kEchoService, as_bytes(data)});
}

int ConnTest::rpc(int id, uint32_t command, std::string_view request, std::string* answer) {
    const ConnRef conn = vyx_conn_get(kKindAdk, id);
    if (!conn) return VYXC_ERR_INVALID_HANDLE;
    Buffer result;
    const int ec = vyx_conn_remote_rpc(*conn, command, as_bytes(request), result, kRpcNeverTimesOut);
    if (answer) *answer = text(result);
    return ec;
}

}  // namespace vyx::test
