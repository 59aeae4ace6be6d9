#include "net/rpc.h"

#include <algorithm>
#include <new>
#include <optional>

#include "kernel/clock.h"
#include "kernel/error.h"
#include "kernel/ref.h"

namespace vyx {
namespace {

// Holds nearly every answer. It doubles for those it does not.
constexpr size_t kFirstAnswerCapacity = 16'384;

}  // namespace

struct vyx_rpc_t {
public:
    vyx_rpc_t(vyx_serv_t& serv, const vyx_sock_addr_t& server, Buffer request, vyx_rpc_proc_t proc,
              void* user)
        : serv_(serv), server_(server), request_(std::move(request)), proc_(proc), user_(user) {}

    ~vyx_rpc_t() {
        vyx_serv_del_socket(serv_, socket_.get());
        if (freed_) *freed_ = true;
    }

    int start() {
        if (!freed_) return VYXC_ERR_NO_MEMORY;
        socket_ = vyx_socket_open_sys(server_.family, SocketType::kStream);
        if (!socket_) return VYXC_ERR_CREATE_SOCKET;
        if (vyx_serv_add_socket(serv_, socket_.get(), callbacks(nullptr, on<&vyx_rpc_t::check_connected>)) !=
            0) {
            return VYXC_ERR_BIND_SERVICE;
        }
        vyx_serv_set_timer(serv_, socket_.get(), 0, vyx_get_tick_ms() + kRpcTimeoutMs);
        return vyx_socket_connect_async(socket_.get(), server_) == 0 ? 0 : VYXC_ERR_CONNECT_FAILED;
    }

private:
    template <void (vyx_rpc_t::*Step)()>
    static void on(vyx_socket_t*, void* rpc) {
        (static_cast<vyx_rpc_t*>(rpc)->*Step)();
    }

    static void on_deadline(vyx_socket_t*, int, void* user) {
        auto* rpc = static_cast<vyx_rpc_t*>(user);
        rpc->fail(rpc->connected_ ? VYXC_ERR_TIMEOUT : VYXC_ERR_CONNECT_TIMEOUT);
    }

    vyx_serv_callbacks_t callbacks(vyx_serv_io_proc_t on_read, vyx_serv_io_proc_t on_write) {
        return {on_read, on_write, on_deadline, this};
    }

    void watch(vyx_serv_io_proc_t on_read, vyx_serv_io_proc_t on_write) {
        vyx_serv_set_socket_cbs(serv_, socket_.get(), callbacks(on_read, on_write));
    }

    ByteView unsent() const { return ByteView(request_).subspan(sent_); }

    void check_connected() {
        if (vyx_socket_has_error(socket_.get()) != 0) return fail(VYXC_ERR_CONNECT_FAILED);
        connected_ = true;
        send();
    }

    // Reading starts with the first bytes sent: a server may answer before it has heard us out.
    void send() {
        const int sent = vyx_socket_send(socket_.get(), unsent(), 0);
        if (sent < 1) return fail(VYXC_ERR_SEND);
        sent_ += sent;
        watch(on<&vyx_rpc_t::receive>, unsent().empty() ? nullptr : on<&vyx_rpc_t::send>);
    }

    void receive() {
        if (!make_room()) return fail(VYXC_ERR_NO_MEMORY);
        const int received = vyx_socket_recv(socket_.get(), answer_.spare(), 0);
        if (received < 1) return fail(unsent().empty() ? VYXC_ERR_RECV : VYXC_ERR_SEND);
        answer_.commit(received);

        const std::optional<int> verdict = offer_answer();
        if (!verdict) return;
        // Whatever the server does from here on, hanging up included, must not wake the owner.
        if (*verdict > 0) return watch(nullptr, nullptr);
        if (*verdict < 0 || answer_.size() >= kMaxRpcAnswerSize) fail(VYXC_ERR_PARSE_DATA);
    }

    bool make_room() {
        return !answer_.spare().empty() ||
               answer_.reserve(std::max(kFirstAnswerCapacity, 2 * answer_.size()));
    }

    // The callback's result, or nothing when it has freed this exchange.
    std::optional<int> offer_answer() {
        const Ref<bool> freed = freed_;
        const int verdict = proc_(this, 0, answer_, &server_, user_);
        if (*freed) return std::nullopt;
        return verdict;
    }

    // The callback may free this exchange, so every caller returns at once.
    void fail(int error) {
        vyx_serv_del_socket(serv_, socket_.get());
        proc_(this, error, {}, nullptr, user_);
    }

    vyx_serv_t& serv_;
    const vyx_sock_addr_t server_;
    const Buffer request_;
    const vyx_rpc_proc_t proc_;
    void* const user_;

    vyx_socket_ptr socket_;
    bool connected_ = false;
    size_t sent_ = 0;
    Buffer answer_;
    const Ref<bool> freed_ = Ref<bool>::make();  // can be read after this exchange is gone
};

vyx_rpc_ptr vyx_rpc_request(vyx_serv_t& serv, const vyx_sock_addr_t& server, Buffer request,
                            vyx_rpc_proc_t proc, void* user, int& error) {
    if (server.family == AddressFamily::kNone || request.empty() || !proc) {
        error = VYXC_ERR_INVALID_PARAM;
        return nullptr;
    }
    vyx_rpc_ptr rpc(new (std::nothrow) vyx_rpc_t(serv, server, std::move(request), proc, user));
    error = rpc ? rpc->start() : VYXC_ERR_NO_MEMORY;
    if (error != 0) return nullptr;
    return rpc;
}

void vyx_rpc_free(vyx_rpc_t* rpc) {
    delete rpc;
}

}  // namespace vyx
