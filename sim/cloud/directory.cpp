// The kvr: the directory of every region, for a GetDsidxReq posted to "/get_dsidx" over HTTP.
#include <algorithm>
#include <charconv>
#include <string_view>

#include "sim/cloud/packets.h"
#include "sim/cloud/server.h"

namespace vyx::sim {
namespace {

// A request whose header has not ended within this many bytes is not one.
constexpr size_t kMaxHeader = 8192;

// The Content-Length of an HTTP header, 0 without one; nothing when it is not a number.
std::optional<size_t> content_length(std::string_view header) {
    constexpr std::string_view kField = "content-length:";
    std::string lower(header);
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    const size_t at = lower.find(kField);
    if (at == std::string::npos) return 0;
    std::string_view value = std::string_view(lower).substr(at + kField.size());
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    size_t length = 0;
    const auto result = std::from_chars(value.data(), value.data() + value.size(), length);
    if (result.ec != std::errc()) return std::nullopt;
    return length;
}

// The messages of one answer, with the storage that they point into.
struct Directory {
    struct Region {
        Vyxpkvr__Base__Group group = make_message<Vyxpkvr__Base__Group>();
        Vyxpkvr__Base__EntryAddr kvr = make_message<Vyxpkvr__Base__EntryAddr>();
        Vyxpkvr__Base__EntryAddr* kvrs[1] = {&kvr};
        Vyxp__Base__Address address;
        std::string eid;
    };
    struct Index {
        Vyxpdsidx__Base__EntryAddr entry = make_message<Vyxpdsidx__Base__EntryAddr>();
        Vyxpdsidx__Base__AddrInfo info = make_message<Vyxpdsidx__Base__AddrInfo>();
        Vyxp__Base__Address address;
        std::string eid;
    };
    struct Info {
        Vyxpets__Base__EntryAddr entry = make_message<Vyxpets__Base__EntryAddr>();
        Vyxpets__Base__AddrInfo info = make_message<Vyxpets__Base__AddrInfo>();
        Vyxp__Base__Address address;
        std::string eid;
    };

    std::list<Region> regions;
    std::list<Index> indexes;
    std::list<Info> infos;
    std::vector<Vyxpkvr__Base__Group*> groups;
    std::vector<Vyxpdsidx__Base__EntryAddr*> first, second;
    std::vector<Vyxpets__Base__EntryAddr*> ets;
};

class Kvr final : public Server {
public:
    Kvr(Cloud::State& cloud, const RegionOptions& region, std::string host, uint16_t port)
        : Server(cloud, ServerKind::kKvr, region, 0, std::move(host), false, port), name_(region.name) {}

private:
    bool on_stream(Connection& connection) override {
        const std::string_view text(reinterpret_cast<const char*>(connection.in.data()),
                                    connection.in.size());
        const size_t end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) return connection.in.size() < kMaxHeader;
        const auto length = content_length(text.substr(0, end));
        if (!length) return false;
        const size_t body_at = end + 4;
        if (connection.in.size() < body_at + *length) return true;
        const ByteView body = ByteView(connection.in).subspan(body_at, *length);
        const bool post = text.starts_with("POST /get_dsidx ");
        const auto request = unpack_packet<Vyxpkvr__Adk__GetDsidxReq, kGetDsidxReq>(body);
        note(body, true,
             std::string("GetDsidxReq") + (post ? "" : " (not a POST to /get_dsidx)") +
                 (request ? " msg_id=" + std::to_string(request->msg_id) +
                                " country_code=" + (request->country_code ? request->country_code : "(none)")
                          : " unreadable"));
        if (!serving()) return true;  // and never answers
        if (!post || !request) {
            send_all(connection.socket.get(),
                     as_bytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
            return false;
        }
        Buffer answer;
        if (pack_answer(request->msg_id, answer) < 0) return false;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n";
        send_all(connection.socket.get(), as_bytes(head));
        send_all(connection.socket.get(), answer);
        return false;
    }

    int pack_answer(uint32_t msg_id, Buffer& out) const {
        Directory directory;
        for (const RegionOptions& region : cloud_.options.regions) {
            Directory::Region& entry = directory.regions.emplace_back();
            const Server* kvr = cloud_.of(ServerKind::kKvr, region.code).front();
            entry.eid = kvr->address().eid;
            entry.address = address_field(kvr->tcp_address());
            entry.kvr.poid_eid = text_field(entry.eid.c_str());
            entry.kvr.addr = &entry.address;
            VYX_SET(entry.kvr, port, kvr->tcp_address().port);
            VYX_SET(entry.group, region_code, region.code);
            entry.group.n_kvr_list = 1;
            entry.group.kvr_list = entry.kvrs;
            directory.groups.push_back(&entry.group);
        }
        const auto indexes = cloud_.of(ServerKind::kDsidx, region_);
        const auto region = std::ranges::find(cloud_.options.regions, region_, &RegionOptions::code);
        for (size_t i = 0; i < indexes.size(); ++i) {
            Directory::Index& index = directory.indexes.emplace_back();
            index.eid = indexes[i]->address().eid;
            index.address = address_field(indexes[i]->udp_address());
            index.info.addr = &index.address;
            VYX_SET(index.info, udp_port, indexes[i]->udp_address().port);
            VYX_SET(index.info, tcp_port, indexes[i]->tcp_address().port);
            index.entry.poid_eid = text_field(index.eid.c_str());
            index.entry.addr = &index.info;
            (static_cast<int>(i) < region->dsidx_1st ? directory.first : directory.second)
                .push_back(&index.entry);
        }
        for (const Server* ets : cloud_.of(ServerKind::kEts, region_)) {
            Directory::Info& info = directory.infos.emplace_back();
            info.eid = ets->address().eid;
            info.address = address_field(ets->tcp_address());
            info.info.addr = &info.address;
            VYX_SET(info.info, port, ets->tcp_address().port);
            info.entry.poid_eid = text_field(info.eid.c_str());
            info.entry.addr = &info.info;
            directory.ets.push_back(&info.entry);
        }
        auto answer = make_message<Vyxpkvr__Adk__GetDsidxResp>();
        VYX_SET(answer, msg_id, msg_id);
        VYX_SET(answer, region_code, region_);
        VYX_SET(answer, isp_code, cloud_.options.isp_code);
        answer.region_name = text_field(name_.c_str());
        answer.n_all_kvr = directory.groups.size();
        answer.all_kvr = directory.groups.data();
        answer.n_dsidx_list_1st = directory.first.size();
        answer.dsidx_list_1st = directory.first.data();
        answer.n_dsidx_list_2nd = directory.second.size();
        answer.dsidx_list_2nd = directory.second.data();
        answer.n_all_ets = directory.ets.size();
        answer.all_ets = directory.ets.data();
        return pack_packet<Vyxpkvr__Adk__GetDsidxResp, kGetDsidxResp>(answer, out);
    }

    const std::string name_;
};

}  // namespace

std::unique_ptr<Server> make_kvr(Cloud::State& cloud, const RegionOptions& region, std::string host,
                                 uint16_t port) {
    return std::make_unique<Kvr>(cloud, region, std::move(host), port);
}

}  // namespace vyx::sim
