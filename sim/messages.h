// What a camera sends on its streams. Each gives the message's length, or -1 and an empty `out`.
#pragma once

#include "kernel/buffer.h"
#include "sim/device.h"
#include "wire/message.h"

namespace vyx::sim {

// Our own numbers: the protocol leaves codecs and frame kinds to the device.
constexpr uint32_t kVideoH264 = 1;
constexpr uint32_t kAudioPcm16 = 1;
constexpr uint32_t kKeyFrame = 1;  // the one kind that viewers look for
constexpr uint32_t kDeltaFrame = 2;

// Start responses: {err_code}, present even when 0. Live, vod, vod2 and download each have their own
// message, with the same one field.
int pack_start_response(uint32_t service, int err_code, Buffer& out);
// {err_code, audio_codec, audio_channels, audio_sample_rate, audio_sample_bits}
int pack_chat_start_response(int err_code, Buffer& out);

// Live and playback: [BE32 L][VyxVyxtpStreamFrame, L bytes][payload].
int pack_metadata_frame(uint32_t duration_s, Buffer& out);
int pack_video_frame(uint32_t type, uint64_t timestamp_ms, ByteView payload, Buffer& out);

// [BE32 L][VyxVyxtpDownPackage {pkg_id, playload, file_size, send_pos}, L bytes][payload]
int pack_down_package(uint32_t pkg_id, uint64_t file_size, uint64_t send_pos, ByteView payload, Buffer& out);

// [BE32 L][VyxVyxtpChatFrame {playload, timestamp}, L bytes][audio]
int pack_chat_frame(uint64_t timestamp, ByteView audio, Buffer& out);

// Answers to the command service, every field present.
// {dev_info {name, dev_type, dev_sub_type, channel_num, sub_stream_num, props, uoid_eid}}
int pack_dev_info_response(const DeviceInfo& info, Buffer& out);
// The camera's one recording, of `file_size` bytes:
// {file_list [{name, path, file_size, start_time, duration, rec_type 1}]}
int pack_rec_file_list_response(uint64_t file_size, Buffer& out);
// The recording's day: {file_date_list [{year, month, day}]}
int pack_rec_file_date_list_response(Buffer& out);
// {data}: the request's data echoed, an empty one included; nothing when it had none.
int pack_remote_config_response(const VyxVyxtpAppCmdRemoteConfigRequest& request, Buffer& out);

// [BE32 L][header, L bytes][payload of the header's `playload` bytes]; nothing when it does not hold.
template <class Header>
struct Framed {
    Unpacked<Header> header;
    ByteView payload;
};

template <class Header>
std::optional<Framed<Header>> split_frame(ByteView message) {
    ByteReader in(message);
    const auto encoded = in.length_prefixed();
    if (!encoded) return std::nullopt;
    auto header = unpack<Header>(*encoded);
    if (!header || !header->has_playload) return std::nullopt;
    const auto payload = in.bytes(header->playload);
    if (!payload) return std::nullopt;
    return Framed<Header>{std::move(header), *payload};
}

}  // namespace vyx::sim
