// What is known about one connection, and the message that it becomes. It has no clock and no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vyxtp/conn/conn_statistics.h"
#include "wire/message.h"

namespace vyx {

// Times are milliseconds of vyx_get_tick_ms. Texts are kept in place, so filling a record cannot fail.
struct vyx_conn_statistics_t {
    using Eid = std::array<char, 64>;

    struct Endpoint {
        std::array<char, 256> ip{};
        uint32_t port = 0;
    };

    // Each ignores a field of the other sort. A text is cut to fit.
    void set_number(StatField field, int number, uint64_t now);
    void set_text(StatField field, std::string_view text);

    int conn_id = 0;
    uint32_t serial = 0;
    uint32_t date_time = 0;  // seconds since 1970
    uint64_t start_time = 0;
    std::optional<uint64_t> connected_time, p2p_time, video_time;
    int connected_type = 0;
    uint32_t p2p_result = 0;
    Eid edk_eid{}, kvr_eid{}, dsidx_eid{}, dms_eid{}, mts_eid{};
    Endpoint adk_p2p, edk_p2p, adk_relay, edk_relay;
};

// The message for a connection that has ended.
class StatisticsReport {
public:
    StatisticsReport(const vyx_conn_statistics_t& record, uint64_t close_time, int ec);
    StatisticsReport(const StatisticsReport&) = delete;  // the message points into this object
    StatisticsReport& operator=(const StatisticsReport&) = delete;

    const Vyxpadk__Base__ConnStatistics& message() const { return message_; }
    void log() const;

private:
    void add_times(uint64_t close_time);
    void add_servers();
    void add_relay();
    void add_direct_path();

    const vyx_conn_statistics_t record_;
    Vyxp__Base__Address adk_p2p_{}, edk_p2p_{}, adk_relay_{}, edk_relay_{};
    Vyxpadk__Base__ConnStatistics message_ = make_message<Vyxpadk__Base__ConnStatistics>();
};

}  // namespace vyx
