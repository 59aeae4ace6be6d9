// The ets: describes the devices of its region, and takes the clients' statistics.
#include "sim/cloud/packets.h"
#include "sim/cloud/server.h"

namespace vyx::sim {
namespace {

class Ets final : public Server {
public:
    Ets(Cloud::State& cloud, const RegionOptions& region, int index, std::string host)
        : Server(cloud, ServerKind::kEts, region, index, std::move(host), false) {}

private:
    bool on_stream(Connection& connection) override {
        return answer_frames(connection,
                             [&](ByteView frame, Buffer& answer) { return handle(frame, answer); });
    }

    bool handle(ByteView packet, Buffer& answer) {
        if (is_kind(packet, kQueryDevInfoReq)) return describe(packet, answer);
        if (is_kind(packet, kUploadStatisticsReq)) return take_statistics(packet, answer);
        note(packet, true, "unknown packet");
        return false;
    }

    bool describe(ByteView packet, Buffer& answer) {
        const auto request = unpack_packet<Vyxpets__Adk__QueryDevInfoReq, kQueryDevInfoReq>(packet);
        if (!request) return (note(packet, true, "QueryDevInfoReq unreadable"), false);
        note(packet, true,
             "QueryDevInfoReq msg_id=" + std::to_string(request->msg_id) +
                 " eids=" + std::to_string(request->n_uoid_eid));
        if (!serving()) return false;
        std::list<std::pair<Vyxpedk__Base__DevInfo, DeviceInfo>> described;
        std::vector<Vyxpedk__Base__DevInfo*> infos;
        for (size_t i = 0; i < request->n_uoid_eid; ++i) {
            const auto known = request->uoid_eid[i] ? cloud_.device(request->uoid_eid[i]) : std::nullopt;
            if (!known || known->device.region != region_) continue;
            auto& [info, device] =
                described.emplace_back(make_message<Vyxpedk__Base__DevInfo>(), known->device.info);
            info.edk_eid = text_field(device.eid.c_str());
            info.dev_name = text_field(device.name.c_str());
            VYX_SET(info, dev_type, device.dev_type);
            VYX_SET(info, dev_sub_type, device.dev_sub_type);
            VYX_SET(info, channel_num, device.channel_num);
            VYX_SET(info, sub_stream_num, device.sub_stream_num);
            info.property = text_field(device.property.c_str());
            infos.push_back(&info);
        }
        auto result = make_message<Vyxpets__Adk__QueryDevInfoRes>();
        VYX_SET(result, msg_id, request->msg_id);
        result.n_dev_info = infos.size();
        result.dev_info = infos.data();
        return pack_packet<Vyxpets__Adk__QueryDevInfoRes, kQueryDevInfoRes>(result, answer) > 0;
    }

    bool take_statistics(ByteView packet, Buffer& answer) {
        const auto request =
            unpack_packet<Vyxpets__Adk__ClientUploadStatisticsReq, kUploadStatisticsReq>(packet);
        if (!request) return (note(packet, true, "ClientUploadStatisticsReq unreadable"), false);
        const auto statistics =
            unpack<Vyxpadk__Base__ClientStatistics>(view_of(request->client_statistics_info));
        note(packet, true,
             "ClientUploadStatisticsReq msg_id=" + std::to_string(request->msg_id) +
                 (statistics ? " conn_info=" + std::to_string(statistics->n_conn_info)
                             : " unreadable statistics"));
        if (!serving()) return false;
        const uint32_t err_code = cloud_.statistics_err_code;
        if (statistics) {
            const std::lock_guard guard(cloud_.lock);
            const ByteView bytes = view_of(request->client_statistics_info);
            cloud_.statistics.emplace_back(bytes.begin(), bytes.end());
        }
        auto response = make_message<Vyxpets__Adk__ClientUploadStatisticsResp>();
        VYX_SET(response, msg_id, request->msg_id);
        VYX_SET(response, err_code, err_code);
        return pack_packet<Vyxpets__Adk__ClientUploadStatisticsResp, kUploadStatisticsResp>(response,
                                                                                            answer) > 0;
    }
};

}  // namespace

std::unique_ptr<Server> make_ets(Cloud::State& cloud, const RegionOptions& region, int index,
                                 std::string host) {
    return std::make_unique<Ets>(cloud, region, index, std::move(host));
}

}  // namespace vyx::sim
