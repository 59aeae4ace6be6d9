// The simulated camera: a Device that serves the six services as a one-channel camera with one recording.
//
// Live video is the built-in clip, looped, with a metadata frame first. Playback (by file and by time)
// sends the clip once and then closes the stream; a download sends the clip's bytes as the recording's
// file, from the asked offset, in acknowledged packages, and then closes the stream. Two-way audio sends
// back each frame that it is sent. Commands answer with the device's information, the recording, and
// the configuration data echoed. Everything the camera is asked, and every talk frame, is written down.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/checked_video.h"
#include "sim/cloud/agent.h"
#include "sim/device.h"
#include "sim/lan.h"

namespace vyx::sim {

// The camera's one recording, on channel 1: the clip as a file.
constexpr const char* kRecordingName = "clip.h264";
constexpr const char* kRecordingPath = "/rec/1/clip.h264";
constexpr uint64_t kRecordingStart = 1'700'000'000;  // seconds since 1970: 2023-11-14 22:13:20 UTC
constexpr uint32_t kRecordingSeconds = 6;

// Commands of the command service (service 0, on the system stream).
constexpr uint32_t kCmdGetDevInfo = 257;
constexpr uint32_t kCmdGetRecFileList = 258;
constexpr uint32_t kCmdRemoteConfig = 259;
constexpr uint32_t kCmdGetRecFileDateList = 260;

// Notifications on a media stream.
constexpr uint32_t kNotifyFirst = 513;   // live: insert a key frame; vod: speed; download: ack
constexpr uint32_t kNotifySecond = 514;  // live: set mode; vod: skip to

// How many bytes a download package carries, and how many may wait for their acknowledgement.
constexpr size_t kPackageSize = 8192;
constexpr uint32_t kPackageWindow = 4;

struct CameraOptions {
    DeviceOptions device;
    // Video goes out at the clip's frame rate. Unpaced, a frame goes with each pass of the device, for
    // tests, which do not watch the clock.
    bool paced = true;
    // Whether playback closes its stream once it has sent the clip, or keeps it open and quiet.
    bool playback_ends = true;
    // Live video made to be checked (checked_video.h) in place of the clip, for the benchmarks; unpaced,
    // one frame a pass. Bulk frames keep a few messages queued on each stream, as many as the connection
    // takes.
    std::optional<CheckedProfile> checked;
};

struct TalkFrame {
    uint64_t timestamp;
    std::vector<uint8_t> audio;
    bool operator==(const TalkFrame&) const = default;
};

class Camera {
public:
    explicit Camera(CameraOptions options = {});
    ~Camera();

    const vyx_sock_addr_t& address() const;
    int sessions() const;

    // From now on every start of a media service is answered with this err_code (0: accepted again).
    void refuse_starts(int err_code);
    // A notification of the command service to every session.
    void send_command_notify(uint32_t command, ByteView data);

    // In order of arrival, one line each, such as "live start channel=1 sub_stream=1 only_key_frame=0
    // IE_enable=0", "vod speed=2", "down ack pkg_id=0", "cmd notify 1025 'hello'", "chat stop".
    std::vector<std::string> received() const;
    std::vector<TalkFrame> talk() const;

    // Registers with the cloud, answers the LAN search, and meets clients at the cloud's relays, until the
    // camera goes. The cloud must outlive the camera. Throws std::runtime_error when it cannot listen.
    void join(Cloud& cloud, const JoinOptions& options = {});
    // Where the camera answers the LAN search; nothing before join.
    std::optional<vyx_sock_addr_t> lan_search() const;

    // Answers the LAN search and the directory-server set and get on `port` (0: a free one) of every
    // address, until the camera goes. Throws std::runtime_error when it cannot bind.
    LanAnswerer& answer_lan(uint16_t port = 0);

    struct Journal;

private:
    std::unique_ptr<Journal> journal_;
    Device device_;  // its thread ends before what it writes to goes away
    std::unique_ptr<LanAnswerer> lan_;
    std::unique_ptr<CloudAgent> agent_;  // last: it hands the device sockets
};

}  // namespace vyx::sim
