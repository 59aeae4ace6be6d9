#include "client/services/stream_frames.h"

#include "client/services/media_client.h"

namespace vyx {
namespace {

// Playback devices count the frame rate in ten-thousandths.
constexpr double kFrameRateUnit = 10000.0;

int length_of(ByteView bytes) {
    return static_cast<int>(bytes.size());
}

vyxc_stream_metadata_t metadata_of(const VyxVyxtpStreamMetadataFrame& in) {
    vyxc_stream_metadata_t out{in.video_codec,       in.video_width,       in.video_height,
                               in.video_framerate,   in.audio_codec,       in.audio_channels,
                               in.audio_sample_rate, in.audio_sample_bits, in.duration};
    if (in.has_user_defined && in.user_defined.len > 0) {
        out.user_defined = in.user_defined.data;
        out.user_defined_len = static_cast<uint32_t>(in.user_defined.len);
    }
    return out;
}

void deliver_metadata(const StreamFrameTexts& texts, vyxc_stream_data_proc_t data, int conn, int stream,
                      const VyxVyxtpStreamMetadataFrame& header) {
    const vyxc_stream_metadata_t metadata = metadata_of(header);
    if (texts.metadata_delivering) VYX_DEBUG(texts.metadata_delivering, conn, stream);
    data(conn, stream, VYXC_FRAME_METADATA, &metadata);
    VYX_DEBUG(texts.metadata_delivered, conn, stream, metadata.video_codec, metadata.video_width,
              metadata.video_height, metadata.video_framerate / kFrameRateUnit, metadata.audio_codec,
              metadata.audio_channels, metadata.audio_sample_rate, metadata.audio_sample_bits,
              metadata.duration);
}

}  // namespace

bool deliver_stream_frame(const StreamFrameTexts& texts, vyxc_stream_data_proc_t data, int conn_id,
                          int stream, ByteView message, const VideoWatch& watch) {
    const ConnRef conn = message_conn(conn_id, stream, message);
    if (!conn) return false;
    const auto framed = split_frame<VyxVyxtpStreamFrame>(message);
    if (!framed.header) {
        VYX_ERROR(texts.parse_failed, framed.failure, conn_id, stream, length_of(message));
        return false;
    }
    const VyxVyxtpStreamFrame& header = *framed.header;
    const int header_len = static_cast<int>(framed.header_size);
    switch (header.frame_case) {
        case VYX_VYXTP_STREAM_FRAME__FRAME_METADATA:
            deliver_metadata(texts, data, conn_id, stream, *header.metadata);
            break;
        case VYX_VYXTP_STREAM_FRAME__FRAME_VIDEO: {
            const VyxVyxtpStreamVideoFrame& video = *header.video;
            const auto payload = framed.payload(video.playload);
            if (!payload) {
                VYX_ERROR(texts.video_cut_short, conn_id, stream, length_of(message), header_len,
                          static_cast<int>(video.playload));
                break;
            }
            const vyxc_stream_video_frame_t frame{video.type, payload->data(), video.playload,
                                                  video.timestamp};
            if (watch.before) watch.before(*conn, stream, frame);
            data(conn_id, stream, VYXC_FRAME_VIDEO, &frame);
            if (watch.after) watch.after(*conn, stream, frame);
            break;
        }
        case VYX_VYXTP_STREAM_FRAME__FRAME_AUDIO: {
            const VyxVyxtpStreamAudioFrame& audio = *header.audio;
            const auto payload = framed.payload(audio.playload);
            if (!payload) {
                VYX_ERROR(texts.audio_cut_short, conn_id, stream, length_of(message), header_len,
                          static_cast<int>(audio.playload));
                break;
            }
            const vyxc_stream_audio_frame_t frame{payload->data(), audio.playload, audio.timestamp};
            data(conn_id, stream, VYXC_FRAME_AUDIO, &frame);
            break;
        }
        default:
            VYX_WARNING(texts.unknown_type, static_cast<int>(header.frame_case), conn_id, stream,
                        length_of(message));
    }
    return true;
}

}  // namespace vyx
