#pragma once

#include "vyxtp/session/vyxtp.h"

namespace vyx {

struct vyx_conn_t;

// A connection as its session sees it.
class ConnSessionOwner final : public SessionOwner {
public:
    explicit ConnSessionOwner(vyx_conn_t& conn) : conn_(conn) {}

    void on_connect_result(int ec, const char* em, int dev_arg, const vyxc_dev_info_t* device) override;
    void on_own_address(const char* host, uint32_t port) override;
    void on_peer_host(const char* host) override;
    int verify_user(const char* user, const char* password) override;
    bool describe_device(vyxc_dev_info_t& out) override;
    void on_peer_disconnect(int ec) override;
    bool closed() const override;
    bool relay_over_duration() const override;
    void set_relay_over_duration() override;

    int on_traversal_request(int version, const TraversalOffer& peer, TraversalOffer& own,
                             uint32_t& session) override;
    void on_traversal_answer(const TraversalOffer& peer, const TraversalTarget& target) override;
    int check_p2p_connect(const TraversalTarget& target) override;
    int on_p2p_connect(const TraversalTarget& target) override;
    int on_p2p_connected(bool told, const char* host, uint32_t port) override;
    int on_receive_moved(vyx_socket_t* from, vyx_socket_t* to) override;
    void on_p2p_switched() override;

    int start_service(int stream, uint32_t service, ByteView request, Buffer& response) override;
    void on_start_result(int stream, uint32_t service, int ec, ByteView response) override;
    void on_stop(int stream, uint32_t service) override;
    void on_message(int stream, uint32_t service, ByteView data) override;
    void on_request(int stream, uint32_t service, uint32_t command, uint32_t req_id, ByteView data) override;

private:
    vyx_conn_t& conn_;
};

}  // namespace vyx
