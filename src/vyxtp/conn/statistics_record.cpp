#include "vyxtp/conn/statistics_record.h"

#include <span>

#include "kernel/log.h"

namespace vyx {
namespace {

constexpr uint32_t kMsPerSecond = 1000;

void store_text(std::span<char> out, std::string_view text) {
    out[text.copy(out.data(), out.size() - 1)] = '\0';
}

// 0 unless both moments came, and in that order.
uint32_t elapsed_ms(std::optional<uint64_t> from, std::optional<uint64_t> to) {
    return from && to && *to >= *from ? static_cast<uint32_t>(*to - *from) : 0;
}

// An address goes out as a host name, even though it is numeric.
Vyxp__Base__Address address_of(const vyx_conn_statistics_t::Endpoint& endpoint) {
    auto address = make_message<Vyxp__Base__Address>();
    address.addr_case = VYXP__BASE__ADDRESS__ADDR_HOSTNAME;
    address.hostname = text_field(endpoint.ip.data());
    return address;
}

}  // namespace

void vyx_conn_statistics_t::set_number(StatField field, int number, uint64_t now) {
    // clang-format off
    switch (field) {
        case StatField::kVideoAppeared: video_time = now; break;
        case StatField::kConnected:     connected_time = now; connected_type = number; break;
        case StatField::kP2pResult:     p2p_time = now; p2p_result = number; break;
        case StatField::kAdkP2pPort:    adk_p2p.port = number; break;
        case StatField::kEdkP2pPort:    edk_p2p.port = number; break;
        case StatField::kAdkRelayPort:  adk_relay.port = number; break;
        case StatField::kEdkRelayPort:  edk_relay.port = number; break;
        default: break;
    }
    // clang-format on
}

void vyx_conn_statistics_t::set_text(StatField field, std::string_view text) {
    // clang-format off
    switch (field) {
        case StatField::kEdkEid:     store_text(edk_eid, text); break;
        case StatField::kAdkP2pIp:   store_text(adk_p2p.ip, text); break;
        case StatField::kEdkP2pIp:   store_text(edk_p2p.ip, text); break;
        case StatField::kAdkRelayIp: store_text(adk_relay.ip, text); break;
        case StatField::kEdkRelayIp: store_text(edk_relay.ip, text); break;
        case StatField::kKvrEid:     store_text(kvr_eid, text); break;
        case StatField::kDsidxEid:   store_text(dsidx_eid, text); break;
        case StatField::kDmsEid:     store_text(dms_eid, text); break;
        case StatField::kMtsEid:     store_text(mts_eid, text); break;
        default: break;
    }
    // clang-format on
}

StatisticsReport::StatisticsReport(const vyx_conn_statistics_t& record, uint64_t close_time, int ec)
    : record_(record) {
    const int result = record.connected_type != 0 ? record.connected_type : ec;
    message_.edk_eid = text_field(record_.edk_eid.data());
    VYX_SET(message_, date_time, record.date_time);
    VYX_SET(message_, connect_result, result);
    VYX_SET(message_, p2p_connect_result, record.p2p_result);
    add_times(close_time);

    const bool direct = result == kConnectedTcp || result == kConnectedUdt;
    const bool relayed = result == kConnectedTcpRelay || result == kConnectedUdtRelay;
    if (direct || relayed) add_servers();
    if (relayed) add_relay();
    if (direct || record.p2p_result != 0) add_direct_path();
}

void StatisticsReport::add_times(uint64_t close_time) {
    const uint32_t duration = record_.connected_time ? elapsed_ms(record_.start_time, close_time) : 0;
    VYX_SET(message_, connect_time, elapsed_ms(record_.start_time, record_.connected_time));
    VYX_SET(message_, p2p_connect_time, elapsed_ms(record_.connected_time, record_.p2p_time) / kMsPerSecond);
    VYX_SET(message_, vedio_appear_time, elapsed_ms(record_.start_time, record_.video_time));
    VYX_SET(message_, conn_duration, duration / kMsPerSecond);
}

void StatisticsReport::add_servers() {
    message_.kvr_eid = text_field(record_.kvr_eid.data());
    message_.dsidx_eid = text_field(record_.dsidx_eid.data());
    message_.dms_eid = text_field(record_.dms_eid.data());
}

void StatisticsReport::add_relay() {
    adk_relay_ = address_of(record_.adk_relay);
    edk_relay_ = address_of(record_.edk_relay);
    message_.mts_eid = text_field(record_.mts_eid.data());
    message_.adk_relay_ip = &adk_relay_;
    message_.edk_relay_ip = &edk_relay_;
    VYX_SET(message_, adk_relay_port, record_.adk_relay.port);
    VYX_SET(message_, edk_relay_port, record_.edk_relay.port);
}

void StatisticsReport::add_direct_path() {
    adk_p2p_ = address_of(record_.adk_p2p);
    edk_p2p_ = address_of(record_.edk_p2p);
    message_.adk_p2p_ip = &adk_p2p_;
    message_.edk_p2p_ip = &edk_p2p_;
    VYX_SET(message_, adk_p2p_port, record_.adk_p2p.port);
    VYX_SET(message_, edk_p2p_port, record_.edk_p2p.port);
}

void StatisticsReport::log() const {
    const int id = record_.conn_id;
    VYX_DEBUG("conn=%d disconnect, edk_eid:%s", id, record_.edk_eid.data());
    if (message_.kvr_eid) {
        VYX_DEBUG("client statistics, conn=%d disconnect, kvr_eid:%s", id, record_.kvr_eid.data());
        VYX_DEBUG("client statistics, conn=%d disconnect, dsidx_eid:%s", id, record_.dsidx_eid.data());
        VYX_DEBUG("client statistics, conn=%d disconnect, dms_eid:%s", id, record_.dms_eid.data());
    }
    if (message_.adk_relay_ip) {
        VYX_DEBUG("client statistics, conn=%d disconnect, mts_eid:%s", id, record_.mts_eid.data());
        VYX_DEBUG("client statistics, conn=%d disconnect, adk_relay_ip:%s", id, record_.adk_relay.ip.data());
        VYX_DEBUG("client statistics, conn=%d disconnect, edk_relay_ip:%s", id, record_.edk_relay.ip.data());
    }
    if (message_.adk_p2p_ip) {
        VYX_DEBUG("client statistics, conn=%d disconnect, adk_p2p_ip:%s", id, record_.adk_p2p.ip.data());
        VYX_DEBUG("client statistics, conn=%d disconnect, edk_p2p_ip:%s", id, record_.edk_p2p.ip.data());
    }
}

}  // namespace vyx
