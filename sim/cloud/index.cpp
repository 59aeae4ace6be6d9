// The dsidx: which dms manage a device of its region, and which of a list of devices are online.
#include <algorithm>
#include <set>

#include "sim/cloud/packets.h"
#include "sim/cloud/server.h"

namespace vyx::sim {
namespace {

struct DmsEntry {
    Vyxpdms__Base__EntryAddr entry = make_message<Vyxpdms__Base__EntryAddr>();
    Vyxpdms__Base__AddrInfo info = make_message<Vyxpdms__Base__AddrInfo>();
    Vyxp__Base__Address address;
    std::string eid;
};

// {msg_id, resp_code 0, dms_list [{uoid_eid, dms_list}]}: the servers are none for a device that is not
// online here, which tells the client to look elsewhere.
int pack_dms_answer(uint32_t msg_id, const std::string& eid, const std::vector<ServerAddress>& servers,
                    const std::vector<vyx_sock_addr_t>& addresses, Buffer& out) {
    std::list<DmsEntry> entries;
    std::vector<Vyxpdms__Base__EntryAddr*> list;
    for (size_t i = 0; i < servers.size(); ++i) {
        DmsEntry& entry = entries.emplace_back();
        entry.eid = servers[i].eid;
        entry.address = address_field(addresses[i]);
        entry.info.addr = &entry.address;
        VYX_SET(entry.info, udp_port, servers[i].udp_port);
        VYX_SET(entry.info, tcp_port, servers[i].tcp_port);
        entry.entry.poid_eid = text_field(entry.eid.c_str());
        entry.entry.addr = &entry.info;
        list.push_back(&entry.entry);
    }
    auto info = make_message<Vyxpdsidx__Base__DevDmsInfo>();
    info.uoid_eid = text_field(eid.c_str());
    info.n_dms_list = list.size();
    info.dms_list = list.data();
    Vyxpdsidx__Base__DevDmsInfo* infos[] = {&info};
    auto answer = make_message<Vyxpdsidx__Adk__GetDevDmsResp>();
    VYX_SET(answer, msg_id, msg_id);
    VYX_SET(answer, resp_code, VYXPDSIDX__BASE__RESP_CODE__RC_SUCCESS);
    answer.n_dms_list = 1;
    answer.dms_list = infos;
    return pack_packet<Vyxpdsidx__Adk__GetDevDmsResp, kGetDevDmsResp>(answer, out);
}

class Dsidx final : public Server {
public:
    Dsidx(Cloud::State& cloud, const RegionOptions& region, int index, std::string host)
        : Server(cloud, ServerKind::kDsidx, region, index, std::move(host), true) {}

private:
    void on_datagram(ByteView packet, const vyx_sock_addr_t& from) override {
        Buffer answer;
        if (!handle(packet, false, answer, &from)) return;
        send_datagram(answer, from);
    }

    bool on_stream(Connection& connection) override {
        return answer_frames(
            connection, [&](ByteView frame, Buffer& answer) { return handle(frame, true, answer, nullptr); });
    }

    // Whether there is an answer to send.
    bool handle(ByteView packet, bool tcp, Buffer& answer, const vyx_sock_addr_t* from) {
        if (is_kind(packet, kGetDevDmsReq)) return answer_dms(packet, tcp, answer, from);
        if (is_kind(packet, kGetDevStatusReq)) return answer_status(packet, tcp, answer);
        note(packet, tcp, "unknown packet");
        return false;
    }

    bool answer_dms(ByteView packet, bool tcp, Buffer& answer, const vyx_sock_addr_t* from) {
        const auto request = unpack_packet<Vyxpdsidx__Adk__GetDevDmsReq, kGetDevDmsReq>(packet);
        if (!request) return (note(packet, tcp, "GetDevDmsReq unreadable"), false);
        note(packet, tcp,
             "GetDevDmsReq msg_id=" + std::to_string(request->msg_id) +
                 " eids=" + list_of(request->uoid_eid_list, request->n_uoid_eid_list));
        if (!serving() || request->n_uoid_eid_list < 1 || !request->uoid_eid_list[0]) return false;
        const std::string eid = request->uoid_eid_list[0];
        std::vector<ServerAddress> servers;
        std::vector<vyx_sock_addr_t> addresses;
        if (online_here(eid)) {
            for (const Server* dms : cloud_.of(ServerKind::kDms, region_)) {
                servers.push_back(dms->address());
                addresses.push_back(dms->udp_address());
            }
        }
        if (from && cloud_.forged && !servers.empty()) {
            Buffer forged;
            const ServerAddress trap{"dms-forged", cloud_.forger_host, cloud_.forger_address.port,
                                     cloud_.forger_address.port};
            if (pack_dms_answer(request->msg_id, eid, {trap}, {cloud_.forger_address}, forged) > 0) {
                cloud_.forge(forged, *from);
            }
        }
        return pack_dms_answer(request->msg_id, eid, servers, addresses, answer) > 0;
    }

    bool answer_status(ByteView packet, bool tcp, Buffer& answer) {
        const auto request = unpack_packet<Vyxpdsidx__Adk__GetDevStatusReq, kGetDevStatusReq>(packet);
        if (!request) return (note(packet, tcp, "GetDevStatusReq unreadable"), false);
        note(packet, tcp,
             "GetDevStatusReq msg_id=" + std::to_string(request->msg_id) +
                 " eids=" + std::to_string(request->n_uoid_eid_list));
        if (!serving()) return false;
        std::set<std::string> listed;
        std::vector<char*> online;
        for (size_t i = 0; i < request->n_uoid_eid_list; ++i) {
            char* eid = request->uoid_eid_list[i];
            if (eid && online_here(eid) && listed.insert(eid).second) online.push_back(eid);
        }
        auto status = make_message<Vyxpdsidx__Adk__GetDevStatusResp>();
        VYX_SET(status, msg_id, request->msg_id);
        VYX_SET(status, code, VYXPDSIDX__BASE__RESP_CODE__RC_SUCCESS);
        status.n_uoid_eid_list = online.size();
        status.uoid_eid_list = online.data();
        return pack_packet<Vyxpdsidx__Adk__GetDevStatusResp, kGetDevStatusResp>(status, answer) > 0;
    }

    bool online_here(const std::string& eid) const {
        const auto known = cloud_.device(eid);
        return known && known->online && known->device.region == region_;
    }
};

}  // namespace

std::unique_ptr<Server> make_dsidx(Cloud::State& cloud, const RegionOptions& region, int index,
                                   std::string host) {
    return std::make_unique<Dsidx>(cloud, region, index, std::move(host));
}

}  // namespace vyx::sim
