/*
 * Cuts an H.264 byte stream into frames in two passes: the first finds where each NAL unit begins,
 * the second groups the units into access units. The frames are views into the caller's bytes,
 * which must outlive them.
 */
#include "sim/clip.h"

namespace vyx::sim {
namespace {

enum NalType : uint8_t {
    kSlice = 1,
    kIdrSlice = 5,
    kSei = 6,
    kSps = 7,
    kPps = 8,
    kDelimiter = 9,
};

struct Nal {
    size_t begin;  // of its start code, leading zero byte included
    uint8_t type;
    bool first_slice_of_picture;  // first_mb_in_slice is 0: its Exp-Golomb code is the single bit 1
};

std::vector<Nal> find_nals(ByteView bytes) {
    std::vector<Nal> nals;
    // The bound leaves room for the header byte. For 00 00 00 01 65 88 the match is at i = 1,
    // begin is 0, the type is 0x65 & 0x1F = 5, and the top bit of 0x88 marks a first slice.
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
        const size_t begin = i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
        const uint8_t type = bytes[i + 3] & 0x1F;
        const bool first = i + 4 < bytes.size() && (bytes[i + 4] & 0x80) != 0;
        nals.push_back({begin, type, first});
        i += 3;
    }
    return nals;
}

bool is_slice(uint8_t type) {
    return type == kSlice || type == kIdrSlice;
}

bool starts_access_unit(const Nal& nal) {
    switch (nal.type) {
        case kDelimiter:
        case kSei:
        case kSps:
        case kPps:
            return true;
        case kSlice:
        case kIdrSlice:
            return nal.first_slice_of_picture;
        default:
            return false;
    }
}

}  // namespace

std::vector<Frame> split_frames(ByteView annex_b) {
    std::vector<Frame> frames;
    size_t begin = 0;
    bool has_slice = false;
    bool key = false;
    for (const Nal& nal : find_nals(annex_b)) {
        // Parameter sets stay with the slice they precede: SPS, PPS, IDR slice, new slice is cut
        // once, before the last.
        if (has_slice && starts_access_unit(nal)) {
            frames.push_back({annex_b.subspan(begin, nal.begin - begin), key});
            begin = nal.begin;
            has_slice = key = false;
        }
        has_slice = has_slice || is_slice(nal.type);
        key = key || nal.type == kIdrSlice;
    }
    // What follows the last cut is a frame too; empty input gives none.
    if (begin < annex_b.size()) frames.push_back({annex_b.subspan(begin), key});
    return frames;
}

}  // namespace vyx::sim
