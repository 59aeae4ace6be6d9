#include "client/services/down.h"

#include "client/services/media_client.h"
#include "kernel/error.h"
#include "kernel/owned.h"

namespace vyx {
namespace {

constexpr uint32_t kPackageAck = 513;

constexpr MediaTexts kTexts{
    .start_unreadable = "read down start response failed, conn=%d",
    .start_refused = "down start failed, ret=%d, conn=%d",
    .start_event = "down service start event callback, conn=%d, stream=%d, ec=%d",
    .start_event_returned = "down service start event callback return success, conn=%d, stream=%d, ec=%d",
    .stop_event = "down service stop event callback, conn=%d, stream=%d",
    .stop_event_returned = "down service stop event callback return success, conn=%d, stream=%d",
};

constexpr PayloadFrameTexts kPackageTexts{
    .parse_failed = "parse down package failed, ret=%d, conn=%d, stream=%d, data_len=%d",
    .cut_short =
        "down package data length failed, conn=%d, stream=%d, data_len=%d, header_len=%d, "
        "playload_len=%d",
};

void on_start_result(int conn, int stream, int ec, ByteView response);
void on_stop(int conn, int stream);
void on_message(int conn, int stream, ByteView message);

constexpr vyx_service_t kRecord{kServiceDown, nullptr, on_start_result, on_stop, on_message};

using Module = MediaModule<vyxc_down_data_proc_t, kRecord>;

Module& down() {
    return immortal<Module>();
}

void on_start_result(int conn, int stream, int ec, ByteView response) {
    const auto visit = down().visit();
    if (!visit) return;
    const auto answer = read_start_answer<VyxVyxtpDownStartResponse>(kTexts, conn, stream, ec, response);
    report_start(kTexts, visit.event, conn, stream, answer.ec, result_text(answer.ec));
}

void on_stop(int conn, int stream) {
    const auto visit = down().visit();
    if (!visit) return;
    VYX_DEBUG("down service stop package proc callback, conn=%d, stream=%d", conn, stream);
    visit.data(conn, stream, nullptr);
    VYX_DEBUG("down service stop package proc callback return success, conn=%d, stream=%d", conn, stream);
    report_stop(kTexts, visit.event, conn, stream, "");
}

// The device sends the next package once it has the acknowledgement of this one, so a failure here only
// costs time: the package is delivered all the same.
void acknowledge(vyx_conn_t& conn, int stream, uint32_t pkg_id) {
    auto ack = make_message<VyxVyxtpDownPackageAck>();
    VYX_SET(ack, pkg_id, pkg_id);
    Buffer packed;
    if (vyxtp_pack_down_package_ack(ack, packed) < 0) {
        VYX_ERROR("write down package ack failed, conn=%d, stream=%d, pkg_id=%d", conn.id, stream,
                  static_cast<int>(pkg_id));
    } else if (const int ec = vyx_conn_send_notify(conn, stream, kPackageAck, packed); ec != 0) {
        VYX_ERROR("send down package ack failed, ret=%d, conn=%d, stream=%d, pkg_id=%d", ec, conn.id, stream,
                  static_cast<int>(pkg_id));
    }
}

void on_message(int conn_id, int stream, ByteView message) {
    const auto visit = down().visit();
    if (!visit) return;
    const auto frame = read_payload_frame<VyxVyxtpDownPackage>(kPackageTexts, conn_id, stream, message);
    if (!frame) return;
    const VyxVyxtpDownPackage& header = *frame->header;
    acknowledge(*frame->conn, stream, header.pkg_id);
    const vyxc_down_package_t package{header.pkg_id, frame->payload.data(), header.playload, header.file_size,
                                      header.send_pos};
    visit.data(conn_id, stream, &package);
}

}  // namespace

int DownClient::init(vyxc_service_event_proc_t event, vyxc_down_data_proc_t data) {
    return down().init(event, data);
}

void DownClient::release() noexcept {
    down().release();
}

int DownClient::open(int conn, const char* path, int start_pos) {
    if (!path) return VYXC_ERR_INVALID_PARAM;
    auto request = make_message<VyxVyxtpDownStartRequest>();
    request.path = text_field(path);
    // A negative position keeps its sign bits: -1 asks for all 64 set.
    VYX_SET(request, start_pos, static_cast<uint64_t>(int64_t{start_pos}));
    return open_media_stream(conn, kServiceDown, request, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d, file=%s, start_pos=%d", conn, path, start_pos);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write down start request failed, conn=%d, file=%s, start_pos=%d", conn, path,
                          start_pos);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("open down failed, ret=%d, conn=%d, file=%s, start_pos=%d", ec, conn, path,
                          start_pos);
                break;
        }
    });
}

void DownClient::close(int conn, int stream) noexcept {
    vyxc_close_conn_stream(conn, stream);
}

DownClient& down_client() {
    static DownClient client;
    return client;
}

}  // namespace vyx
