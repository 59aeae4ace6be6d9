// The frames of a live or playback stream: [BE32 L][VyxVyxtpStreamFrame, L bytes][payload], the header
// being metadata, a video frame or an audio frame, and the payload as long as its `playload` says.
#pragma once

#include "kernel/bytes.h"
#include "vyx_client.h"

namespace vyx {

struct vyx_conn_t;

struct StreamFrameTexts {
    const char* parse_failed;         // ret, conn, stream, data_len
    const char* video_cut_short;      // conn, stream, data_len, header_len, video_data_len
    const char* audio_cut_short;      // conn, stream, data_len, header_len, audio_data_len
    const char* unknown_type;         // type, conn, stream, data_len
    const char* metadata_delivering;  // conn, stream; null for none
    const char* metadata_delivered;   // conn, stream, and the metadata's nine numbers
};

// Sees a whole video frame of a connection.
using VideoWatcher = void (*)(vyx_conn_t& conn, int stream, const vyxc_stream_video_frame_t& frame);

// What sees each whole video frame just before it is delivered, and just after; null for nothing.
struct VideoWatch {
    VideoWatcher before = nullptr;
    VideoWatcher after = nullptr;
};

// Hands the frame of one message to `data`, or logs why not. True when the message parsed, whether or
// not it carried a frame that could be delivered.
bool deliver_stream_frame(const StreamFrameTexts& texts, vyxc_stream_data_proc_t data, int conn_id,
                          int stream, ByteView message, const VideoWatch& watch = {});

}  // namespace vyx
