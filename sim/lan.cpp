#include "sim/lan.h"

#include <stdexcept>

#include "sim/cloud/packets.h"
#include "sim/cloud/server.h"
#include "wire/message.h"

namespace vyx::sim {
namespace {

constexpr int kPortTries = 32;
constexpr uint8_t kTypeSetKvr = 4;
constexpr uint8_t kTypeGetKvr = 5;
constexpr PacketKind kSetKvrReq = {PkgService::kLan, kTypeSetKvr, PkgMethod::kRequest};
constexpr PacketKind kSetKvrResp = {PkgService::kLan, kTypeSetKvr, PkgMethod::kResponse};
constexpr PacketKind kGetKvrReq = {PkgService::kLan, kTypeGetKvr, PkgMethod::kRequest};
constexpr PacketKind kGetKvrResp = {PkgService::kLan, kTypeGetKvr, PkgMethod::kResponse};

const char* text_of(const char* field) {
    return field ? field : "";
}

}  // namespace

std::optional<Buffer> search_answer(const Device& device, ByteView request_packet) {
    const auto request = unpack_packet<VyxVyxtpAppSearchDeviceRequest, kSearchDevReq>(request_packet);
    if (!request) return std::nullopt;
    const DeviceOptions& own = device.options();
    if (request->eid && own.info.eid != request->eid) return std::nullopt;
    auto info = make_message<VyxVyxtpDevInfo>();
    info.name = text_field(own.info.name.c_str());
    VYX_SET(info, dev_type, own.info.dev_type);
    VYX_SET(info, channel_num, own.info.channel_num);
    info.uoid_eid = text_field(own.info.eid.c_str());
    auto answer = make_message<VyxVyxtpAppSearchDeviceResponse>();
    answer.eid = text_field(own.info.eid.c_str());
    answer.dev_info = &info;
    VYX_SET(answer, trans_port, device.address().port);
    VYX_SET(answer, encrypt_type, static_cast<uint32_t>(own.encrypt_type));
    Buffer out;
    if (pack_packet<VyxVyxtpAppSearchDeviceResponse, kSearchDevResp>(answer, out) < 0) return std::nullopt;
    return out;
}

LanAnswerer::LanAnswerer(const Device& device, uint16_t port, Note note)
    : device_(device), note_(std::move(note)) {
    // One port number for both families, as a device listens on one.
    for (int tries = 0; !udp4_ && tries < kPortTries; ++tries) {
        vyx_sock_addr_t where;
        udp4_ = bind_udp("0.0.0.0", port, where);
        if (!udp4_) continue;
        udp6_ = bind_udp("::", where.port, where);
        const bool ipv6_missing = !vyx_socket_open_sys(AddressFamily::kIpv6, SocketType::kDatagram);
        if (!udp6_ && !ipv6_missing && port == 0) {
            udp4_.reset();
            continue;
        }
        port_ = where.port;
    }
    if (!udp4_) throw std::runtime_error("cannot bind the LAN port");
    loop_.watch(udp4_.get(), [this] { answer(udp4_.get()); });
    if (udp6_) loop_.watch(udp6_.get(), [this] { answer(udp6_.get()); });
    loop_.start();
}

LanAnswerer::~LanAnswerer() {
    loop_.stop();
}

DeviceKvr LanAnswerer::kvr() const {
    std::lock_guard guard(lock_);
    return kvr_;
}

void LanAnswerer::set_kvr(DeviceKvr kvr) {
    std::lock_guard guard(lock_);
    kvr_ = std::move(kvr);
}

void LanAnswerer::go_quiet(bool quiet) {
    std::lock_guard guard(lock_);
    quiet_ = quiet;
}

void LanAnswerer::answer(vyx_socket_t* socket) {
    uint8_t datagram[2048];
    vyx_sock_addr_t from;
    while (true) {
        const int received = vyx_socket_recvfrom(socket, datagram, from, 0);
        if (received <= 0) return;
        const auto answer = answer_packet(ByteView(datagram, static_cast<size_t>(received)));
        if (answer) vyx_socket_sendto(socket, *answer, from, 0);
    }
}

std::optional<Buffer> LanAnswerer::answer_packet(ByteView packet) {
    const auto note = [&](const std::string& line) {
        if (note_) note_(line);
    };
    {
        std::lock_guard guard(lock_);
        if (quiet_) {
            note("lan request ignored");
            return std::nullopt;
        }
    }
    if (is_kind(packet, kSearchDevReq)) {
        note("lan search");
        return search_answer(device_, packet);
    }
    const DeviceOptions& own = device_.options();
    Buffer out;
    if (const auto set = unpack_packet<VyxVyxtpAppSetDeviceKvrRequest, kSetKvrReq>(packet)) {
        auto answer = make_message<VyxVyxtpAppSetDeviceKvrResponse>();
        const bool verified = own.user == text_of(set->user) && own.password == text_of(set->pwd);
        VYX_SET(answer, code, verified ? RESP_CODE__RC_SUCCESS : RESP_CODE__RC_USER_VERIFY_FAIL);
        if (verified) {
            DeviceKvr kvr{.trans_mode = set->trans_mode};
            for (size_t i = 0; i < set->n_kvr_list; ++i) {
                kvr.hosts.emplace_back(text_of(set->kvr_list[i]->host));
                if (set->kvr_list[i]->has_port) kvr.port = set->kvr_list[i]->port;
            }
            set_kvr(std::move(kvr));
        }
        note(std::string("lan set kvr ") + (verified ? "done" : "refused"));
        if (pack_packet<VyxVyxtpAppSetDeviceKvrResponse, kSetKvrResp>(answer, out) < 0) return std::nullopt;
        return out;
    }
    if (const auto get = unpack_packet<VyxVyxtpAppGetDeviceKvrRequest, kGetKvrReq>(packet)) {
        auto answer = make_message<VyxVyxtpAppGetDeviceKvrResponse>();
        const bool verified = own.user == text_of(get->user) && own.password == text_of(get->pwd);
        VYX_SET(answer, code, verified ? RESP_CODE__RC_SUCCESS : RESP_CODE__RC_USER_VERIFY_FAIL);
        const DeviceKvr kvr = this->kvr();
        std::vector<EntryAddr> entries(kvr.hosts.size(), make_message<EntryAddr>());
        std::vector<EntryAddr*> list;
        if (verified) {
            for (size_t i = 0; i < entries.size(); ++i) {
                entries[i].host = text_field(kvr.hosts[i].c_str());
                VYX_SET(entries[i], port, kvr.port);
                list.push_back(&entries[i]);
            }
            VYX_SET(answer, trans_mode, kvr.trans_mode);
        }
        answer.n_kvr_list = list.size();
        answer.kvr_list = list.data();
        note(std::string("lan get kvr ") + (verified ? "done" : "refused"));
        if (pack_packet<VyxVyxtpAppGetDeviceKvrResponse, kGetKvrResp>(answer, out) < 0) return std::nullopt;
        return out;
    }
    note("lan request unreadable");
    return std::nullopt;
}

}  // namespace vyx::sim
