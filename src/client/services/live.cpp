#include "client/services/live.h"

#include "client/services/live_timeouts.h"
#include "client/services/media_client.h"
#include "client/services/stream_frames.h"
#include "client/worker/client_worker.h"
#include "kernel/error.h"
#include "kernel/owned.h"
#include "vyxtp/conn/conn_statistics.h"

namespace vyx {
namespace {

constexpr uint32_t kInsertKeyFrame = 513;
constexpr uint32_t kSetMode = 514;

constexpr MediaTexts kTexts{
    .start_unreadable = "read stream start response failed, conn=%d",
    .start_refused = "stream start failed, ret=%d, conn=%d",
    .start_event = "stream service start event callback, conn=%d, stream=%d, ec=%d",
    .start_event_returned = "stream service start event callback return success, conn=%d, stream=%d, ec=%d",
    .stop_event = "stream service stop event callback , conn=%d, stream=%d",
    .stop_event_returned = "stream service stop event callback return success, conn=%d, stream=%d",
};

constexpr StreamFrameTexts kFrameTexts{
    .parse_failed = "parse stream frame failed, ret=%d, conn=%d, stream=%d, data_len=%d",
    .video_cut_short =
        "video data length failed, conn=%d, stream=%d, data_len=%d, header_len=%d, video_data_len=%d",
    .audio_cut_short =
        "audio data length failed, conn=%d, stream=%d, data_len=%d, header_len=%d, audio_data_len=%d",
    .unknown_type = "unknown stream frame type, type=%d, conn=%d, stream=%d, data_len=%d",
    .metadata_delivering = "stream service recved metadata callback, conn=%d, stream=%d",
    .metadata_delivered =
        "stream service recved metadata callback return, conn=%d, stream=%d, vcode=%d, vwidth=%d, "
        "vheight=%d,vfrate=%f, acode=%d, achannel=%d, asrate=%d, asbits=%d, duration=%d",
};

void on_conn_closed(int conn, int ec, const char* em);
void on_start_result(int conn, int stream, int ec, ByteView response);
void on_stop(int conn, int stream);
void _vyxc_stream_data_proc(int conn, int stream, ByteView message);

constexpr vyx_service_t kRecord{kServiceLive, on_conn_closed, on_start_result, on_stop,
                                _vyxc_stream_data_proc};

struct Live {
    MediaModule<vyxc_stream_data_proc_t, kRecord> module;
    LiveTimeouts timeouts;
};

Live& live() {
    return immortal<Live>();
}

void on_conn_closed(int conn, int, const char*) {
    // Not behind the gate: it only forgets, which is right whether the module is registered or not.
    live().timeouts.forget_conn(conn);
}

void on_start_result(int conn, int stream, int ec, ByteView response) {
    const auto visit = live().module.visit();
    if (!visit) return;
    const auto answer = read_start_answer<VyxVyxtpStreamStartResponse>(kTexts, conn, stream, ec, response);
    report_start(kTexts, visit.event, conn, stream, answer.ec, result_text(answer.ec));
    if (answer.ec == 0) live().timeouts.watch(conn, stream);
}

void on_stop(int conn, int stream) {
    const auto visit = live().module.visit();
    if (!visit) return;
    visit.data(conn, stream, VYXC_FRAME_STOPPED, nullptr);
    report_stop(kTexts, visit.event, conn, stream, nullptr);
    live().timeouts.forget(conn, stream);
}

void note_first_key_frame(vyx_conn_t& conn, int stream, const vyxc_stream_video_frame_t& frame) {
    if (frame.type == VYXC_VIDEO_KEY_FRAME && live().timeouts.first_key_frame(conn.id, stream)) {
        VYX_DEBUG("stream service recved first key frame, conn=%d, stream=%d, len=%d", conn.id, stream,
                  static_cast<int>(frame.len));
    }
}

// The statistics' video time is when the application had the connection's first picture.
void note_video_appeared(vyx_conn_t& conn, int, const vyxc_stream_video_frame_t&) {
    if (!conn.video_appeared.exchange(true)) {
        vyx_conn_statistics_set(conn.id, conn.serial, StatField::kVideoAppeared);
    }
}

constexpr VideoWatch kVideoWatch{.before = note_first_key_frame, .after = note_video_appeared};

void _vyxc_stream_data_proc(int conn, int stream, ByteView message) {
    const auto visit = live().module.visit();
    if (!visit) return;
    if (deliver_stream_frame(kFrameTexts, visit.data, conn, stream, message, kVideoWatch)) {
        live().timeouts.refresh(conn, stream);
    }
}

}  // namespace

int LiveClient::init(vyxc_service_event_proc_t event, vyxc_stream_data_proc_t data) {
    // Only an init that succeeds starts the table afresh: a refused one leaves a registered module be.
    const int ec = live().module.init(event, data, [] { live().timeouts.clear(); });
    if (ec == 0) _vyxc_client_worker_set_tick_proc(kTickSlotLiveTimeouts, vyx_live_check_timeouts);
    return ec;
}

// The checker may be running still: it reaches only the table, which is never freed.
void LiveClient::release() noexcept {
    _vyxc_client_worker_set_tick_proc(kTickSlotLiveTimeouts, nullptr);
    live().module.release();
    live().timeouts.clear();
}

int LiveClient::open(int conn, int channel, int sub_stream, int only_key_frame, int ie_enable) {
    if (channel < 1 || sub_stream < 1) return VYXC_ERR_INVALID_PARAM;
    auto request = make_message<VyxVyxtpStreamStartRequest>();
    VYX_SET(request, channel, static_cast<uint32_t>(channel));
    VYX_SET(request, sub_stream, static_cast<uint32_t>(sub_stream));
    VYX_SET(request, only_key_frame, only_key_frame != 0);
    VYX_SET(request, ie_enable, ie_enable != 0);
    return open_media_stream(conn, kServiceLive, request, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d, channel=%d, sub_stream=%d", conn, channel, sub_stream);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write stream start request failed, conn=%d, channel=%d, sub_stream=%d", conn,
                          channel, sub_stream);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("open stream failed, ret=%d, conn=%d, channel=%d, sub_stream=%d", ec, conn, channel,
                          sub_stream);
                break;
        }
    });
}

void LiveClient::close(int conn, int stream) noexcept {
    vyxc_close_conn_stream(conn, stream);
}

int LiveClient::insert_keyframe(int conn, int stream) {
    const int ec = send_media_notify(conn, stream, kInsertKeyFrame, {}, [&](MediaStep step, int result) {
        if (step == MediaStep::kUnknownConn) {
            VYX_ERROR("invalid conn id, conn=%d, stream=%d", conn, stream);
        } else {
            VYX_ERROR("send stream insert keyframe cmd failed, ret=%d, conn=%d, stream=%d", result, conn,
                      stream);
        }
    });
    if (ec == 0) VYX_DEBUG("vyxc_stream_insert_keyframe(%d,%d) complete", conn, stream);
    return ec;
}

int LiveClient::set_mode(int conn, int stream, int only_key_frame) {
    auto control = make_message<VyxVyxtpStreamSetMode>();
    VYX_SET(control, only_key_frame, only_key_frame != 0);
    return send_media_control(conn, stream, kSetMode, control, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d, stream=%d", conn, stream);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write stream set mode failed, conn=%d, stream=%d, only_key_frame=%d", conn, stream,
                          only_key_frame);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("send stream set mode failed, ret=%d, conn=%d, stream=%d, pkg_id=%d", ec, conn,
                          stream, only_key_frame);
                break;
        }
    });
}

LiveClient& live_client() {
    static LiveClient client;
    return client;
}

void vyx_live_check_timeouts() noexcept {
    live().timeouts.check();
}

bool vyx_live_watches_for_test(int conn, int stream) {
    return live().timeouts.watches(conn, stream);
}

}  // namespace vyx
