// Directory answers for the tests, and the strings and sub-messages they point to.
#pragma once

#include <any>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/worker/kvr_request.h"
#include "support/support.h"

namespace vyx::test {

class Answers {
public:
    Vyxp__Base__Address* hostname(const std::string& host) {
        auto& address = make<Vyxp__Base__Address>();
        address.addr_case = VYXP__BASE__ADDRESS__ADDR_HOSTNAME;
        address.hostname = text(host);
        return &address;
    }

    Vyxp__Base__Address* ip(AddressFamily family, const Bytes& bytes) {
        auto& address = make<Vyxp__Base__Address>();
        const bool v4 = family == AddressFamily::kIpv4;
        address.addr_case = v4 ? VYXP__BASE__ADDRESS__ADDR_IPV4 : VYXP__BASE__ADDRESS__ADDR_IPV6;
        (v4 ? address.ipv4 : address.ipv6) = bytes_field(ByteView(keep(bytes), bytes.size()));
        return &address;
    }

    Vyxpkvr__Base__Group* group(uint32_t code, const std::vector<std::pair<std::string, uint16_t>>& kvrs) {
        auto& group = make<Vyxpkvr__Base__Group>();
        VYX_SET(group, region_code, code);
        std::vector<Vyxpkvr__Base__EntryAddr*> entries;
        for (const auto& [host, port] : kvrs) {
            auto& entry = make<Vyxpkvr__Base__EntryAddr>();
            entry.poid_eid = text("kvr@" + host);
            entry.addr = hostname(host);
            VYX_SET(entry, port, port);
            entries.push_back(&entry);
        }
        group.n_kvr_list = entries.size();
        group.kvr_list = keep(entries);
        return &group;
    }

    // Servers named "<prefix><i>" at 10.0.<list>.<i>.
    std::pair<size_t, Vyxpdsidx__Base__EntryAddr**> dsidx(int count, const std::string& prefix,
                                                          uint8_t list) {
        std::vector<Vyxpdsidx__Base__EntryAddr*> entries;
        for (int i = 0; i < count; ++i) {
            auto& info = make<Vyxpdsidx__Base__AddrInfo>();
            info.addr = ip(AddressFamily::kIpv4, {10, 0, list, static_cast<uint8_t>(i)});
            VYX_SET(info, tcp_port, 7000u + i);
            VYX_SET(info, udp_port, 8000u + i);
            auto& entry = make<Vyxpdsidx__Base__EntryAddr>();
            entry.poid_eid = text(prefix + std::to_string(i));
            entry.addr = &info;
            entries.push_back(&entry);
        }
        return {entries.size(), keep(entries)};
    }

    std::pair<size_t, Vyxpets__Base__EntryAddr**> ets(const std::vector<std::string>& hosts) {
        std::vector<Vyxpets__Base__EntryAddr*> entries;
        for (const auto& host : hosts) {
            auto& info = make<Vyxpets__Base__AddrInfo>();
            info.addr = hostname(host);
            VYX_SET(info, port, 80u);
            auto& entry = make<Vyxpets__Base__EntryAddr>();
            entry.addr = &info;
            entries.push_back(&entry);
        }
        return {entries.size(), keep(entries)};
    }

    static Bytes framed(const Vyxpkvr__Adk__GetDsidxResp& answer) {
        Buffer out;
        EXPECT_GT((pack_packet<Vyxpkvr__Adk__GetDsidxResp, kKvrGetDsidxResp>(answer, out)), 0);
        return Bytes(out.begin(), out.end());
    }

    char* text(const std::string& value) { return texts_.emplace_back(value).data(); }

    template <class M>
    M& make() {
        return *static_cast<M*>(messages_.emplace_back(std::make_shared<M>(make_message<M>())).get());
    }

private:
    template <class T>
    T* keep(const std::vector<T>& items) {
        auto& stored = std::any_cast<std::vector<T>&>(arrays_.emplace_back(items));
        return stored.data();
    }

    std::deque<std::string> texts_;
    std::deque<std::shared_ptr<void>> messages_;
    std::deque<std::any> arrays_;
};

}  // namespace vyx::test
