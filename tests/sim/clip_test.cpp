#include "sim/clip.h"

#include "support/support.h"

namespace vyx::sim {
namespace {

using test::Bytes;
using test::hex;

// Each frame as hex, with a '*' in front of a key frame.
std::vector<std::string> cut(ByteView bytes) {
    std::vector<std::string> out;
    for (const Frame& frame : split_frames(bytes))
        out.push_back((frame.key ? "*" : "") + test::to_hex(frame.data));
    return out;
}

TEST(Clip, CutsAccessUnits) {
    const struct {
        const char* bytes;
        std::vector<std::string> frames;
    } cases[] = {
        {"", {}},
        // SPS, PPS and an IDR slice make one key frame; each slice that starts a picture begins a frame.
        {"00000001 67AA 00000001 68BB 00000001 6588 00000001 4188 000001 4180",
         {"*00000001 67aa 00000001 68bb 00000001 6588", "00000001 4188", "000001 4180"}},
        // The second slice of a picture (first_mb_in_slice not 0) stays with the first.
        {"000001 6588 000001 6540 000001 4188", {"*000001 6588 000001 6540", "000001 4188"}},
        // Access unit delimiters, and bytes in front of the first start code.
        {"FF 00000001 09F0 00000001 4188 00000001 09F0 00000001 0188",
         {"ff 00000001 09f0 00000001 4188", "00000001 09f0 00000001 0188"}},
        // A unit without any slice is not cut off by itself.
        {"00000001 67AA 00000001 68BB", {"00000001 67aa 00000001 68bb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<std::string> expected;
        for (const auto& frame : c.frames) {
            const bool key = frame.starts_with('*');
            expected.push_back((key ? "*" : "") + test::to_hex(hex(frame.substr(key ? 1 : 0))));
        }
        EXPECT_EQ(cut(hex(c.bytes)), expected);
    }
}

TEST(Clip, TheBuiltInClipIsSixSecondsWithAKeyFrameEachSecond) {
    const std::vector<Frame> frames = split_frames(clip_bytes());
    ASSERT_EQ(frames.size(), 6 * kClipFramesPerSecond);
    Bytes joined;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].key, i % kClipFramesPerSecond == 0) << "frame " << i;
        joined.insert(joined.end(), frames[i].data.begin(), frames[i].data.end());
    }
    EXPECT_TRUE(std::ranges::equal(joined, clip_bytes()));
    EXPECT_LE(clip_bytes().size(), 200'000u);
}

}  // namespace
}  // namespace vyx::sim
