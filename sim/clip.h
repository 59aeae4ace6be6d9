// The video that the camera serves, and how it falls into frames.
#pragma once

#include <vector>

#include "kernel/bytes.h"

namespace vyx::sim {

// What clip.txt says of clip.h264.
constexpr uint32_t kClipWidth = 640;
constexpr uint32_t kClipHeight = 360;
constexpr uint32_t kClipFramesPerSecond = 25;

// clip.h264, built in.
ByteView clip_bytes();

struct Frame {
    ByteView data;  // whole NAL units with their start codes
    bool key = false;
};

// Cuts H.264 in Annex B into access units, so that the frames joined give the bytes back. A unit starts
// at an access unit delimiter, SEI, SPS or PPS, or at a slice that begins a new picture, once the unit
// before holds a slice. A frame is a key frame when it holds an IDR slice.
std::vector<Frame> split_frames(ByteView annex_b);

}  // namespace vyx::sim
