#include "sim/messages.h"

#include "sim/camera.h"
#include "sim/clip.h"
#include "vyxtp/session/vyxtp.h"
#include "wire/pack.h"

namespace vyx::sim {
namespace {

template <class Response>
int pack_err_code(int err_code, Buffer& out) {
    auto response = make_message<Response>();
    VYX_SET(response, err_code, err_code);
    return pack(response, out);
}

int pack_stream_frame(VyxVyxtpStreamFrame& frame, ByteView payload, Buffer& out) {
    return pack<VyxVyxtpStreamFrame, Shape::kPrefixed, ByteView>(frame, payload, out);
}

}  // namespace

int pack_start_response(uint32_t service, int err_code, Buffer& out) {
    switch (service) {
        case kServiceLive:
            return pack_err_code<VyxVyxtpStreamStartResponse>(err_code, out);
        case kServiceVod:
            return pack_err_code<VyxVyxtpVodStartResponse>(err_code, out);
        case kServiceVod2:
            return pack_err_code<VyxVyxtpVod2StartResponse>(err_code, out);
        case kServiceDown:
            return pack_err_code<VyxVyxtpDownStartResponse>(err_code, out);
        case kServiceChat:
            return pack_chat_start_response(err_code, out);
        default:
            out.clear();
            return -1;
    }
}

int pack_chat_start_response(int err_code, Buffer& out) {
    auto response = make_message<VyxVyxtpChatStartResponse>();
    VYX_SET(response, err_code, err_code);
    VYX_SET(response, audio_codec, kAudioPcm16);
    VYX_SET(response, audio_channels, 1u);
    VYX_SET(response, audio_sample_rate, 8000u);
    VYX_SET(response, audio_sample_bits, 16u);
    return pack(response, out);
}

int pack_metadata_frame(uint32_t duration_s, Buffer& out) {
    auto metadata = make_message<VyxVyxtpStreamMetadataFrame>();
    VYX_SET(metadata, video_codec, kVideoH264);
    VYX_SET(metadata, video_width, kClipWidth);
    VYX_SET(metadata, video_height, kClipHeight);
    VYX_SET(metadata, video_framerate, kClipFramesPerSecond * 10'000);  // in 1/10000 frames a second
    VYX_SET(metadata, duration, duration_s);
    auto frame = make_message<VyxVyxtpStreamFrame>();
    frame.frame_case = VYX_VYXTP_STREAM_FRAME__FRAME_METADATA;
    frame.metadata = &metadata;
    return pack_stream_frame(frame, {}, out);
}

int pack_video_frame(uint32_t type, uint64_t timestamp_ms, ByteView payload, Buffer& out) {
    auto video = make_message<VyxVyxtpStreamVideoFrame>();
    VYX_SET(video, type, type);
    VYX_SET(video, playload, static_cast<uint32_t>(payload.size()));
    VYX_SET(video, timestamp, timestamp_ms);
    auto frame = make_message<VyxVyxtpStreamFrame>();
    frame.frame_case = VYX_VYXTP_STREAM_FRAME__FRAME_VIDEO;
    frame.video = &video;
    return pack_stream_frame(frame, payload, out);
}

int pack_down_package(uint32_t pkg_id, uint64_t file_size, uint64_t send_pos, ByteView payload, Buffer& out) {
    auto package = make_message<VyxVyxtpDownPackage>();
    VYX_SET(package, pkg_id, pkg_id);
    VYX_SET(package, playload, static_cast<uint32_t>(payload.size()));
    VYX_SET(package, file_size, file_size);
    VYX_SET(package, send_pos, send_pos);
    return pack<VyxVyxtpDownPackage, Shape::kPrefixed, ByteView>(package, payload, out);
}

int pack_chat_frame(uint64_t timestamp, ByteView audio, Buffer& out) {
    auto frame = make_message<VyxVyxtpChatFrame>();
    VYX_SET(frame, playload, static_cast<uint32_t>(audio.size()));
    VYX_SET(frame, timestamp, timestamp);
    return vyxtp_pack_chat_frame(frame, audio, out);
}

int pack_dev_info_response(const DeviceInfo& device, Buffer& out) {
    auto info = make_message<VyxVyxtpDevInfo>();
    info.name = text_field(device.name.c_str());
    VYX_SET(info, dev_type, device.dev_type);
    VYX_SET(info, dev_sub_type, device.dev_sub_type);
    VYX_SET(info, channel_num, device.channel_num);
    VYX_SET(info, sub_stream_num, device.sub_stream_num);
    info.props = text_field(device.property.c_str());
    info.uoid_eid = text_field(device.eid.c_str());
    auto response = make_message<VyxVyxtpAppCmdGetDevInfoResponse>();
    response.dev_info = &info;
    return pack(response, out);
}

int pack_rec_file_list_response(uint64_t file_size, Buffer& out) {
    auto file = make_message<VyxVyxtpAppCmdRecFileInfo>();
    file.name = text_field(kRecordingName);
    file.path = text_field(kRecordingPath);
    VYX_SET(file, file_size, file_size);
    VYX_SET(file, start_time, kRecordingStart);
    VYX_SET(file, duration, kRecordingSeconds);
    VYX_SET(file, rec_type, 1u);
    VyxVyxtpAppCmdRecFileInfo* files[] = {&file};
    auto response = make_message<VyxVyxtpAppCmdGetRecFileListResponse>();
    response.n_file_list = 1;
    response.file_list = files;
    return pack(response, out);
}

int pack_rec_file_date_list_response(Buffer& out) {
    auto date = make_message<VyxVyxtpAppCmdRecFileDateInfo>();  // of kRecordingStart
    VYX_SET(date, year, 2023);
    VYX_SET(date, month, 11);
    VYX_SET(date, day, 14);
    VyxVyxtpAppCmdRecFileDateInfo* dates[] = {&date};
    auto response = make_message<VyxVyxtpAppCmdGetRecFileDateListResponse>();
    response.n_file_date_list = 1;
    response.file_date_list = dates;
    return pack(response, out);
}

int pack_remote_config_response(const VyxVyxtpAppCmdRemoteConfigRequest& request, Buffer& out) {
    auto response = make_message<VyxVyxtpAppCmdRemoteConfigResponse>();
    if (request.has_data) VYX_SET(response, data, view_of(request.data));
    return pack(response, out);
}

}  // namespace vyx::sim
