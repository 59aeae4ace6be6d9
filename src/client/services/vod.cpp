#include "client/services/vod.h"

#include "client/services/media_client.h"
#include "client/services/stream_frames.h"
#include "kernel/datetime.h"
#include "kernel/error.h"
#include "kernel/owned.h"

namespace vyx {
namespace {

constexpr uint32_t kSetSpeed = 513;
constexpr uint32_t kSkipTo = 514;

// The two kinds of playback differ, beside their requests and their skip, only in their service, their
// start response and a few words of their log lines.
struct PlaybackTexts {
    MediaTexts events;
    StreamFrameTexts frames;
    const char* speed_unencodable;  // conn, stream, speed
    const char* speed_failed;       // ret, conn, stream, speed
};

// Both kinds tell a start that fails, and a frame that does, in the same words.
constexpr PlaybackTexts playback_texts(const char* start_event, const char* start_event_returned,
                                       const char* stop_event, const char* stop_event_returned,
                                       const char* metadata_delivered, const char* speed_unencodable,
                                       const char* speed_failed) {
    return {
        .events =
            {
                .start_unreadable = "read vod start response failed, conn=%d",
                .start_refused = "vod start failed, ret=%d, conn=%d",
                .start_event = start_event,
                .start_event_returned = start_event_returned,
                .stop_event = stop_event,
                .stop_event_returned = stop_event_returned,
            },
        .frames =
            {
                .parse_failed = "parse vod frame failed, ret=%d, conn=%d, stream=%d, data_len=%d",
                .video_cut_short = "vod video data length failed, conn=%d, stream=%d, data_len=%d, "
                                   "header_len=%d, video_data_len=%d",
                .audio_cut_short = "vod audio data length failed, conn=%d, stream=%d, data_len=%d, "
                                   "header_len=%d, audio_data_len=%d",
                .unknown_type = "unknown vod frame type, type=%d, conn=%d, stream=%d, data_len=%d",
                .metadata_delivering = nullptr,
                .metadata_delivered = metadata_delivered,
            },
        .speed_unencodable = speed_unencodable,
        .speed_failed = speed_failed,
    };
}

constexpr PlaybackTexts kVodTexts = playback_texts(
    "vod start event callback, conn=%d, stream=%d, ec=%d",
    "vod start event callback return success, conn=%d, stream=%d, ec=%d",
    "vod stop event callback, conn=%d, stream=%d",
    "vod stop event callback return success, conn=%d, stream=%d",
    "vod service recved metadata, conn=%d, stream=%d, vcode=%d, vwidth=%d, vheight=%d,vfrate=%f, acode=%d, "
    "achannel=%d, asrate=%d, asbits=%d, duration=%d",
    "write vod set speed cmd failed, conn=%d, stream=%d, speed=%d",
    "send vod set speed cmd failed, ret=%d, conn=%d, stream=%d, speed=%d");

constexpr PlaybackTexts kVod2Texts = playback_texts(
    "vod2 start event callback, conn=%d, stream=%d, ec=%d",
    "vod2 start event callback return success conn=%d, stream=%d, ec=%d",
    "vod2 stop event callback, conn=%d, stream=%d",
    "vod2 stop event callback return success, conn=%d, stream=%d",
    "vod2 service recved metadata, conn=%d, stream=%d, vcode=%d, vwidth=%d, vheight=%d,vfrate=%f, acode=%d, "
    "achannel=%d, asrate=%d, asbits=%d, duration=%d",
    "write vod2 set speed cmd failed, conn=%d, stream=%d, speed=%d",
    "send vod2 set speed cmd failed, ret=%d, conn=%d, stream=%d, speed=%d");

// One kind of playback: the live stream's frames, without the live client's watches.
template <uint32_t kService, class StartResponse, class SetSpeed, const PlaybackTexts& kTexts>
struct Playback {
    static void on_start_result(int conn, int stream, int ec, ByteView response) {
        const auto visit = module().visit();
        if (!visit) return;
        const auto answer = read_start_answer<StartResponse>(kTexts.events, conn, stream, ec, response);
        report_start(kTexts.events, visit.event, conn, stream, answer.ec, result_text(answer.ec));
    }

    static void on_stop(int conn, int stream) {
        const auto visit = module().visit();
        if (!visit) return;
        visit.data(conn, stream, VYXC_FRAME_STOPPED, nullptr);
        report_stop(kTexts.events, visit.event, conn, stream, nullptr);
    }

    static void on_message(int conn, int stream, ByteView message) {
        if (const auto visit = module().visit())
            deliver_stream_frame(kTexts.frames, visit.data, conn, stream, message);
    }

    static constexpr vyx_service_t kRecord{kService, nullptr, on_start_result, on_stop, on_message};
    using Module = MediaModule<vyxc_stream_data_proc_t, kRecord>;

    static Module& module() { return immortal<Module>(); }

    static int set_speed(int conn, int stream, int speed) {
        auto control = make_message<SetSpeed>();
        VYX_SET(control, speed, speed);
        return send_media_control(conn, stream, kSetSpeed, control, [&](MediaStep step, int ec) {
            switch (step) {
                case MediaStep::kUnknownConn:
                    VYX_ERROR("invalid conn id, conn=%d, stream=%d, speed=%d", conn, stream, speed);
                    break;
                case MediaStep::kUnencodable:
                    VYX_ERROR(kTexts.speed_unencodable, conn, stream, speed);
                    break;
                case MediaStep::kSendFailed:
                    VYX_ERROR(kTexts.speed_failed, ec, conn, stream, speed);
                    break;
            }
        });
    }
};

using Vod = Playback<kServiceVod, VyxVyxtpVodStartResponse, VyxVyxtpVodCmdSetSpeed, kVodTexts>;
using Vod2 = Playback<kServiceVod2, VyxVyxtpVod2StartResponse, VyxVyxtpVod2CmdSetSpeed, kVod2Texts>;

// Times travel as unsigned seconds; one before 1970 keeps its two's complement.
uint64_t wire_seconds(const vyx_date_time_t& time) {
    return static_cast<uint64_t>(vyx_datetime_to_seconds(time));
}

}  // namespace

// ---- A recorded file ----

int VodClient::init(vyxc_service_event_proc_t event, vyxc_stream_data_proc_t data) {
    return Vod::module().init(event, data);
}

void VodClient::release() noexcept {
    Vod::module().release();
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
    return Vod::set_speed(conn, stream, speed);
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

// ---- A channel from a point in time ----

int Vod2Client::init(vyxc_service_event_proc_t event, vyxc_stream_data_proc_t data) {
    return Vod2::module().init(event, data);
}

void Vod2Client::release() noexcept {
    Vod2::module().release();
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
    return Vod2::set_speed(conn, stream, speed);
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
