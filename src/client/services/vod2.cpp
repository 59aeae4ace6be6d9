#include "client/services/media_client.h"
#include "client/services/stream_frames.h"
#include "client/services/vod.h"
#include "kernel/datetime.h"
#include "kernel/error.h"
#include "kernel/owned.h"

namespace vyx {
namespace {

constexpr uint32_t kSetSpeed = 513;
constexpr uint32_t kSkipTo = 514;

constexpr MediaTexts kTexts{
    .start_unreadable = "read vod start response failed, conn=%d",
    .start_refused = "vod start failed, ret=%d, conn=%d",
    .start_event = "vod2 start event callback, conn=%d, stream=%d, ec=%d",
    .start_event_returned = "vod2 start event callback return success conn=%d, stream=%d, ec=%d",
    .stop_event = "vod2 stop event callback, conn=%d, stream=%d",
    .stop_event_returned = "vod2 stop event callback return success, conn=%d, stream=%d",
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
        "vod2 service recved metadata, conn=%d, stream=%d, vcode=%d, vwidth=%d, "
        "vheight=%d,vfrate=%f, acode=%d, achannel=%d, asrate=%d, asbits=%d, duration=%d",
};

void on_start_result(int conn, int stream, int ec, ByteView response);
void on_stop(int conn, int stream);
void on_message(int conn, int stream, ByteView message);

constexpr vyx_service_t kRecord{kServiceVod2, nullptr, on_start_result, on_stop, on_message};

using Module = MediaModule<vyxc_stream_data_proc_t, kRecord>;

Module& vod2() {
    return immortal<Module>();
}

void on_start_result(int conn, int stream, int ec, ByteView response) {
    const auto visit = vod2().visit();
    if (!visit) return;
    const auto answer = read_start_answer<VyxVyxtpVod2StartResponse>(kTexts, conn, stream, ec, response);
    report_start(kTexts, visit.event, conn, stream, answer.ec, result_text(answer.ec));
}

void on_stop(int conn, int stream) {
    const auto visit = vod2().visit();
    if (!visit) return;
    visit.data(conn, stream, VYXC_FRAME_STOPPED, nullptr);
    report_stop(kTexts, visit.event, conn, stream, nullptr);
}

void on_message(int conn, int stream, ByteView message) {
    if (const auto visit = vod2().visit())
        deliver_stream_frame(kFrameTexts, visit.data, conn, stream, message);
}

// Times travel as unsigned seconds; one before 1970 keeps its two's complement.
uint64_t wire_seconds(const vyx_date_time_t& time) {
    return static_cast<uint64_t>(vyx_datetime_to_seconds(time));
}

}  // namespace

int Vod2Client::init(vyxc_service_event_proc_t event, vyxc_stream_data_proc_t data) {
    return vod2().init(event, data);
}

void Vod2Client::release() noexcept {
    vod2().release();
}

int Vod2Client::open(int conn, int channel, const vyx_date_time_t* start) {
    if (!start) return VYXC_ERR_INVALID_PARAM;
    auto request = make_message<VyxVyxtpVod2StartRequest>();
    VYX_SET(request, channel, static_cast<uint32_t>(channel));
    VYX_SET(request, start_pos, wire_seconds(*start));
    return open_media_stream(conn, kServiceVod2, request, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d, channel=%d", conn, channel);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write vod start request failed, conn=%d, channel=%d", conn, channel);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("open vod failed, ret=%d, conn=%d, channel=%d", ec, conn, channel);
                break;
        }
    });
}

void Vod2Client::close(int conn, int stream) noexcept {
    vyxc_close_conn_stream(conn, stream);
}

int Vod2Client::set_speed(int conn, int stream, int speed) {
    auto control = make_message<VyxVyxtpVod2CmdSetSpeed>();
    VYX_SET(control, speed, speed);
    return send_media_control(conn, stream, kSetSpeed, control, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d, stream=%d, speed=%d", conn, stream, speed);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write vod2 set speed cmd failed, conn=%d, stream=%d, speed=%d", conn, stream,
                          speed);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("send vod2 set speed cmd failed, ret=%d, conn=%d, stream=%d, speed=%d", ec, conn,
                          stream, speed);
                break;
        }
    });
}

int Vod2Client::skip_to(int conn, int stream, const vyx_date_time_t* pos) {
    if (!pos) return VYXC_ERR_INVALID_PARAM;
    auto control = make_message<VyxVyxtpVod2CmdSkipTo>();
    VYX_SET(control, pos, wire_seconds(*pos));
    return send_media_control(conn, stream, kSkipTo, control, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d, stream=%d", conn, stream);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write vod2 skip to cmd failed, conn=%d, stream=%d", conn, stream);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("send vod2 skip to cmd failed, ret=%d, conn=%d, stream=%d", ec, conn, stream);
                break;
        }
    });
}

Vod2Client& vod2_client() {
    static Vod2Client client;
    return client;
}

}  // namespace vyx
