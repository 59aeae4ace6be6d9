// The connection layer, started, with an application that notes every callback.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"
#include "vyxtp/conn/conn.h"
#include "vyxtp/conn/sdk_ctx.h"
#include "vyxtp/conn/test_device.h"

namespace vyx::test {

// Far beyond any test's own limit: such an rpc ends only by its answer or by a close.
constexpr uint64_t kRpcNeverTimesOut = 3'600'000;

struct Call {
    int conn;
    int stream;        // -1 for what concerns the whole connection
    std::string what;  // such as "event 1 -10", "start 0 hello", "data hello", "stop", "closed 0"

    bool is(std::string_view kind) const { return what.starts_with(kind); }
};

enum class Transport { kTcp, kUdt };
std::string transport_name(const ::testing::TestParamInfo<Transport>& info);

class ConnTest : public ::testing::Test {
public:
    void note(const Call& call);

    // What the last connect event carried beside its type and code.
    void set_event_details(std::string details);

protected:
    void SetUp() override;
    void TearDown() override;
    void start_kit();
    // Also at TearDown, before the leak check.
    virtual void stop_kit();

    // Makes the reliable-UDP library's record of a peer host before the leak check; SetUp does it for
    // 127.0.0.1 when the transport is reliable UDP.
    static void remember_udt_peer(const char* host);

    // What connect() uses from now on; TCP unless a test says otherwise.
    static void use_transport(Transport transport);

    // The new connection's id.
    static int connect(const vyx_sock_addr_t& address, const char* password = kPassword,
                       int encrypt_type = kEncryptNone);
    static int connect(std::string_view host, int port, const char* password = kPassword,
                       int encrypt_type = kEncryptNone);
    int log_in(const TestDevice& device);

    // These look the connection up, as an export does.
    static void close(int conn);
    static int open(int conn, uint32_t service, std::string_view request = "");
    static int send(int conn, int stream, std::string_view data);
    static int rpc(int conn, uint32_t command, std::string_view request = "", std::string* answer = nullptr);

    // Runs inside every callback, after it has been noted. Set it before connecting.
    void on_call(std::function<void(const Call&)> hook) { app_->hook = std::move(hook); }

    std::vector<std::string> calls(int conn);
    std::string event_details();
    [[nodiscard]] bool wait_for(int conn, const std::string& what);
    [[nodiscard]] static bool wait_until_gone(int conn);

private:
    struct Application {
        std::mutex lock;
        std::map<int, std::vector<std::string>> calls;
        std::string event_details;
        std::function<void(const Call&)> hook;
    };
    std::optional<LeakCheck> leaks_;
    std::optional<Application> app_;
};

}  // namespace vyx::test
