#include "client/services/vod.h"

#include "client/services/media_client.h"
#include "client/services/stream_frames.h"
#include "kernel/error.h"
#include "kernel/owned.h"

namespace vyx {
namespace {

constexpr uint32_t kSetSpeed = 513;
constexpr uint32_t kSkipTo = 514;

constexpr MediaTexts kTexts{
    .start_unreadable = "read vod start response failed, conn=%d",
    .start_refused = "vod start failed, ret=%d, conn=%d",
    .start_event = "vod start event callback, conn=%d, stream=%d, ec=%d",
    .start_event_returned = "vod start event callback return success, conn=%d, stream=%d, ec=%d",
    .stop_event = "vod stop event callback, conn=%d, stream=%d",
    .stop_event_returned = "vod stop event callback return success, conn=%d, stream=%d",
};

constexpr StreamFrameTexts kFrameTexts{
    .parse_failed = "parse vod frame failed, ret=%d, conn=%d, stream=%d, data_len=%d",
    .video_cut_short =
        "vod video data length failed, conn=%d, stream=%d, data_len=%d, header_len=%d, video_data_len=%d",
    .audio_cut_short =
        "vod audio data length failed, conn=%d, stream=%d, data_len=%d, header_len=%d, audio_data_len=%d",
    .unknown_type = "unknown vod frame type, type=%d, conn=%d, stream=%d, data_len=%d",
    .metadata_delivering = nullptr,
    .metadata_delivered =
        "vod service recved metadata, conn=%d, stream=%d, vcode=%d, vwidth=%d, "
        "vheight=%d,vfrate=%f, acode=%d, achannel=%d, asrate=%d, asbits=%d, duration=%d",
};

void on_start_result(int conn, int stream, int ec, ByteView response);
void on_stop(int conn, int stream);
void on_message(int conn, int stream, ByteView message);

constexpr vyx_service_t kRecord{kServiceVod, nullptr, on_start_result, on_stop, on_message};

using Module = MediaModule<vyxc_stream_data_proc_t, kRecord>;

Module& vod() {
    return immortal<Module>();
}

void on_start_result(int conn, int stream, int ec, ByteView response) {
    const auto visit = vod().visit();
    if (!visit) return;
    const auto answer = read_start_answer<VyxVyxtpVodStartResponse>(kTexts, conn, stream, ec, response);
    report_start(kTexts, visit.event, conn, stream, answer.ec, result_text(answer.ec));
}

void on_stop(int conn, int stream) {
    const auto visit = vod().visit();
    if (!visit) return;
    visit.data(conn, stream, VYXC_FRAME_STOPPED, nullptr);
    report_stop(kTexts, visit.event, conn, stream, nullptr);
}

void on_message(int conn, int stream, ByteView message) {
    if (const auto visit = vod().visit())
        deliver_stream_frame(kFrameTexts, visit.data, conn, stream, message);
}

}  // namespace

int VodClient::init(vyxc_service_event_proc_t event, vyxc_stream_data_proc_t data) {
    return vod().init(event, data);
}

void VodClient::release() noexcept {
    vod().release();
}

int VodClient::open(int conn, const char* path, uint32_t start_pos) {
    if (!path) return VYXC_ERR_INVALID_PARAM;
    auto request = make_message<VyxVyxtpVodStartRequest>();
    request.path = text_field(path);
    VYX_SET(request, start_pos, start_pos);
    const int pos = static_cast<int>(start_pos);
    return open_media_stream(conn, kServiceVod, request, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d, file=%s, start_pos=%d", conn, path, pos);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write vod start request failed, conn=%d, file=%s, start_pos=%d", conn, path, pos);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("open vod failed, ret=%d, conn=%d, file=%s, start_pos=%d", ec, conn, path, pos);
                break;
        }
    });
}

void VodClient::close(int conn, int stream) noexcept {
    vyxc_close_conn_stream(conn, stream);
}

int VodClient::set_speed(int conn, int stream, int speed) {
    auto control = make_message<VyxVyxtpVodCmdSetSpeed>();
    VYX_SET(control, speed, speed);
    return send_media_control(conn, stream, kSetSpeed, control, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d, stream=%d, speed=%d", conn, stream, speed);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write vod set speed cmd failed, conn=%d, stream=%d, speed=%d", conn, stream,
                          speed);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("send vod set speed cmd failed, ret=%d, conn=%d, stream=%d, speed=%d", ec, conn,
                          stream, speed);
                break;
        }
    });
}

int VodClient::skip_to(int conn, int stream, uint32_t pos) {
    auto control = make_message<VyxVyxtpVodCmdSkipTo>();
    VYX_SET(control, pos, pos);
    const int shown = static_cast<int>(pos);
    return send_media_control(conn, stream, kSkipTo, control, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d, stream=%d, pos=%d", conn, stream, shown);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write vod skip to cmd failed, conn=%d, stream=%d, pos=%d", conn, stream, shown);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("send vod skip to cmd failed, ret=%d, conn=%d, stream=%d, pos=%d", ec, conn, stream,
                          shown);
                break;
        }
    });
}

VodClient& vod_client() {
    static VodClient client;
    return client;
}

}  // namespace vyx
