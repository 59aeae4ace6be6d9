// The dms: hands a client that wants a device of its region a link key, the relays to meet the device
// at, and the device's LAN address.
#include <random>

#include "sim/cloud/packets.h"
#include "sim/cloud/server.h"

namespace vyx::sim {
namespace {

constexpr size_t kLinkKeySize = 32;

struct RelayEntry {
    Vyxpmts__Base__EntryAddr entry = make_message<Vyxpmts__Base__EntryAddr>();
    Vyxpmts__Base__AddrInfo info = make_message<Vyxpmts__Base__AddrInfo>();
    Vyxpmts__Base__AddrInfo* infos[1] = {&info};
    Vyxp__Base__Address address;
    std::string eid;
};

// What one answer says, before it is packed.
struct Offer {
    std::string eid;
    Bytes link_key;
    std::vector<ServerAddress> relays;
    std::vector<vyx_sock_addr_t> relay_addresses;
    uint32_t conn_protocol = kProtocolTcpUdp;
    std::optional<vyx_sock_addr_t> lan;
    uint32_t encryption_type = 0;
};

int pack_offer(uint32_t msg_id, const Offer& offer, uint32_t isp_code, Buffer& out) {
    std::list<RelayEntry> entries;
    std::vector<Vyxpmts__Base__EntryAddr*> relays;
    for (size_t i = 0; i < offer.relays.size(); ++i) {
        RelayEntry& entry = entries.emplace_back();
        entry.eid = offer.relays[i].eid;
        entry.address = address_field(offer.relay_addresses[i]);
        VYX_SET(entry.info, isp_code, isp_code);
        entry.info.addr = &entry.address;
        VYX_SET(entry.info, udp_port, offer.relays[i].udp_port);
        VYX_SET(entry.info, tcp_port, offer.relays[i].tcp_port);
        entry.entry.poid_eid = text_field(entry.eid.c_str());
        entry.entry.n_addr = 1;
        entry.entry.addr = entry.infos;
        VYX_SET(entry.entry, mts_type, VYXPMTS__BASE__MTS_TYPE__MT_ORDINARY);
        relays.push_back(&entry.entry);
    }
    auto lan = make_message<Vyxpdms__Base__DevIntranetAddr>();
    Vyxp__Base__Address lan_address;
    Vyxpdms__Base__DevIntranetAddr* lans[] = {&lan};
    auto answer = make_message<Vyxpdms__Adk__ConnectDevResp>();
    if (offer.lan) {
        lan_address = address_field(*offer.lan);
        lan.addr = &lan_address;
        VYX_SET(lan, port, offer.lan->port);
        answer.n_intranet_addr_list = 1;
        answer.intranet_addr_list = lans;
    }
    VYX_SET(answer, msg_id, msg_id);
    VYX_SET(answer, resp_code, VYXPDMS__BASE__RESP_CODE__RC_SUCCESS);
    answer.uoid_eid = text_field(offer.eid.c_str());
    VYX_SET(answer, link_key, offer.link_key);
    answer.n_rmts_list = relays.size();
    answer.rmts_list = relays.data();
    VYX_SET(answer, edk_conn_protocol, static_cast<Vyxpdms__Base__ConnProtocol>(offer.conn_protocol));
    VYX_SET(answer, encryption_type, offer.encryption_type);
    return pack_packet<Vyxpdms__Adk__ConnectDevResp, kConnectDevResp>(answer, out);
}

class Dms final : public Server {
public:
    Dms(Cloud::State& cloud, const RegionOptions& region, int index, std::string host)
        : Server(cloud, ServerKind::kDms, region, index, std::move(host), true),
          random_(std::random_device{}()) {}

private:
    void on_datagram(ByteView packet, const vyx_sock_addr_t& from) override {
        Buffer answer;
        if (!handle(packet, false, answer, &from)) return;
        send_datagram(answer, from);
        if (cloud_.forged) forge_lan(packet, from);
    }

    bool on_stream(Connection& connection) override {
        return answer_frames(
            connection, [&](ByteView frame, Buffer& answer) { return handle(frame, true, answer, nullptr); });
    }

    bool handle(ByteView packet, bool tcp, Buffer& answer, const vyx_sock_addr_t* from) {
        if (!is_kind(packet, kConnectDevReq)) return (note(packet, tcp, "unknown packet"), false);
        const auto request = unpack_packet<Vyxpdms__Adk__ConnectDevReq, kConnectDevReq>(packet);
        if (!request) return (note(packet, tcp, "ConnectDevReq unreadable"), false);
        const std::string eid = request->uoid_eid ? request->uoid_eid : "";
        note(packet, tcp,
             "ConnectDevReq msg_id=" + std::to_string(request->msg_id) + " eid=" + eid +
                 " isp_code=" + std::to_string(request->isp_code) +
                 " conn_protocol=" + std::to_string(number_of(request->conn_protocol)) +
                 " request_excellent_mts=" + std::to_string(request->request_excellent_mts ? 1 : 0) +
                 " rmts_list_specified=" + std::to_string(request->n_rmts_list_specified));
        if (!serving()) return false;
        const auto known = cloud_.device(eid);
        if (!known || !known->online || known->device.region != region_) {
            auto refusal = make_message<Vyxpdms__Adk__ConnectDevResp>();
            VYX_SET(refusal, msg_id, request->msg_id);
            VYX_SET(refusal, resp_code, VYXPDMS__BASE__RESP_CODE__RC_DEV_OFFLINE);
            refusal.uoid_eid = text_field(eid.c_str());
            return pack_packet<Vyxpdms__Adk__ConnectDevResp, kConnectDevResp>(refusal, answer) > 0;
        }
        Offer offer{.eid = eid,
                    .link_key = new_link_key(eid),
                    .conn_protocol = known->device.conn_protocol,
                    .encryption_type = static_cast<uint32_t>(known->device.encrypt_type)};
        for (const Server* relay : cloud_.of(ServerKind::kMts, region_)) {
            offer.relays.push_back(relay->address());
            offer.relay_addresses.push_back(relay->udp_address());
        }
        if (cloud_.lan_offered && known->device.lan_search.family != AddressFamily::kNone)
            offer.lan = known->device.lan_search;
        if (from && cloud_.forged) {
            Offer trap = offer;
            trap.link_key = as_bytes_copy("forged link key");
            trap.relays = {
                {"mts-forged", cloud_.forger_host, cloud_.forger_address.port, cloud_.forger_address.port}};
            trap.relay_addresses = {cloud_.forger_address};
            trap.lan.reset();
            Buffer forged;
            if (pack_offer(request->msg_id, trap, cloud_.options.isp_code, forged) > 0)
                cloud_.forge(forged, *from);
        }
        return pack_offer(request->msg_id, offer, cloud_.options.isp_code, answer) > 0;
    }

    // Sent behind a good answer, when the client may be looking for the device on the LAN: a search answer
    // that leads to the forger.
    void forge_lan(ByteView packet, const vyx_sock_addr_t& to) {
        const auto request = unpack_packet<Vyxpdms__Adk__ConnectDevReq, kConnectDevReq>(packet);
        if (!request || !request->uoid_eid) return;
        auto answer = make_message<VyxVyxtpAppSearchDeviceResponse>();
        answer.eid = request->uoid_eid;
        VYX_SET(answer, trans_port, cloud_.forger_address.port);
        VYX_SET(answer, encrypt_type, 0u);
        Buffer forged;
        if (pack_packet<VyxVyxtpAppSearchDeviceResponse, kSearchDevResp>(answer, forged) > 0) {
            cloud_.forge(forged, to);
        }
    }

    static Bytes as_bytes_copy(std::string_view text) { return {text.begin(), text.end()}; }

    Bytes new_link_key(const std::string& eid) {
        Bytes key(kLinkKeySize);
        for (uint8_t& byte : key) byte = static_cast<uint8_t>(random_());
        const std::lock_guard guard(cloud_.lock);
        cloud_.link_keys[key] = eid;
        return key;
    }

    std::mt19937 random_;
};

}  // namespace

std::unique_ptr<Server> make_dms(Cloud::State& cloud, const RegionOptions& region, int index,
                                 std::string host) {
    return std::make_unique<Dms>(cloud, region, index, std::move(host));
}

}  // namespace vyx::sim
