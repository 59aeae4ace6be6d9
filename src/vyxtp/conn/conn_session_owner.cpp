#include "vyxtp/conn/conn_session_owner.h"

#include "kernel/log.h"
#include "vyxtp/conn/conn_dispatch.h"
#include "vyxtp/conn/conn_internal.h"
#include "vyxtp/conn/conn_statistics.h"
#include "vyxtp/conn/direct_path.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx {
namespace {

int _vyx_conn_verify_user_proc(vyx_conn_t& conn, const char* user, const char* password) {
    const auto verify = vyx_sdk_ctx(conn.kind).verify_user_proc.load();
    if (!verify) return 0;
    if (!conn.gate.is_open()) return VYXC_ERR_USER_ABORT;
    VYX_INFO("_vyx_conn_verify_user_proc,peer host is: %s", conn.peer_text.c_str());
    return verify(conn.id, user, password, conn.peer_text.c_str());
}

}  // namespace

void ConnSessionOwner::on_connect_result(int ec, const char* em, int dev_arg, const vyxc_dev_info_t* device) {
    _vyx_conn_on_connect_result(conn_, ec, em, dev_arg, device);
}

void ConnSessionOwner::on_own_address(const char* host, uint32_t port) {
    vyx_conn_statistics_set(conn_.id, conn_.serial, StatField::kAdkP2pIp, host);
    vyx_conn_statistics_set(conn_.id, conn_.serial, StatField::kAdkP2pPort, static_cast<int>(port));
}

void ConnSessionOwner::on_peer_host(const char* host) {
    if (*host) conn_.peer_text = std::string_view(host).substr(0, kMaxAddressText);
}

int ConnSessionOwner::verify_user(const char* user, const char* password) {
    return _vyx_conn_verify_user_proc(conn_, user, password);
}

bool ConnSessionOwner::describe_device(vyxc_dev_info_t& out) {
    const auto describe = vyx_sdk_ctx(conn_.kind).dev_info_proc.load();
    return describe && conn_.gate.is_open() && describe(conn_.id, &out) >= 0;
}

void ConnSessionOwner::on_peer_disconnect(int ec) {
    _vyx_conn_connect_event_proc(conn_, VYXC_EVENT_DISCONNECTED, ec, "");
}

bool ConnSessionOwner::closed() const {
    return !conn_.gate.is_open();
}

bool ConnSessionOwner::relay_over_duration() const {
    return conn_.relay_over_duration;
}

// Once the connection has left its relay, the relay's end is not its own.
void ConnSessionOwner::set_relay_over_duration() {
    if (conn_.relayed) conn_.relay_over_duration = true;
}

int ConnSessionOwner::on_traversal_request(int version, const TraversalOffer& peer, TraversalOffer& own,
                                           uint32_t& session) {
    if (!conn_.gate.is_open()) return VYXC_ERR_USER_ABORT;
    return _vyx_conn_proc_nat_traversal_request(conn_, version, peer, own, session);
}

void ConnSessionOwner::on_traversal_answer(const TraversalOffer& peer, const TraversalTarget& target) {
    if (conn_.gate.is_open()) _vyx_conn_proc_nat_traversal_response(conn_, peer, target);
}

int ConnSessionOwner::check_p2p_connect(const TraversalTarget& target) {
    return _vyx_conn_check_p2p_connect(conn_, target);
}

int ConnSessionOwner::on_p2p_connect(const TraversalTarget&) {
    // The target is the one that check_p2p_connect found, and reserved.
    return _vyx_conn_p2p_switch(conn_);
}

int ConnSessionOwner::on_p2p_connected(bool told, const char* host, uint32_t port) {
    if (!conn_.temporary) return VYXC_ERR_INVALID_HANDLE;
    // Without a result the peer has said nothing of how it sees us.
    if (told && conn_.kind == kKindAdk) {
        vyx_conn_statistics_set(conn_.bind_conn_id, conn_.bind_serial, StatField::kAdkP2pIp, host);
        vyx_conn_statistics_set(conn_.bind_conn_id, conn_.bind_serial, StatField::kAdkP2pPort,
                                static_cast<int>(port));
    }
    return _vyx_conn_p2p_switch(conn_);
}

int ConnSessionOwner::on_receive_moved(vyx_socket_t*, vyx_socket_t* to) {
    if (conn_.temporary) return VYXC_ERR_INVALID_HANDLE;
    conn_.receive_moved = to;
    return 0;
}

void ConnSessionOwner::on_p2p_switched() {
    _vyx_conn_on_p2p_switched(conn_);
}

// A close in the middle of a pass does not stop the session from parsing what it has already received.
// From then on the services hear none of it.

int ConnSessionOwner::start_service(int stream, uint32_t service, ByteView request, Buffer& response) {
    if (!conn_.gate.is_open()) return VYXC_ERR_PEER_NOT_READY;
    return _vyx_conn_start_service(conn_, stream, service, request, response);
}

void ConnSessionOwner::on_start_result(int stream, uint32_t service, int ec, ByteView response) {
    if (conn_.gate.is_open()) _vyx_conn_service_start_result(conn_, stream, service, ec, response);
}

void ConnSessionOwner::on_stop(int stream, uint32_t service) {
    if (conn_.gate.is_open()) _vyx_conn_stop_service(conn_, stream, service);
}

void ConnSessionOwner::on_message(int stream, uint32_t service, ByteView data) {
    if (conn_.gate.is_open()) _vyx_conn_proc_service_msg(conn_, stream, service, data);
}

void ConnSessionOwner::on_request(int stream, uint32_t service, uint32_t command, uint32_t req_id,
                                  ByteView data) {
    if (conn_.gate.is_open()) _vyx_conn_proc_rpc_request(conn_, stream, service, command, req_id, data);
}

}  // namespace vyx
