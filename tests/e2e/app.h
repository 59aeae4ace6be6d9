// An application of the kit that knows only its header, and the simulated camera that it talks to.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/camera.h"
#include "support/support.h"
#include "vyx_client.h"

namespace vyx::test {

// Where the tests' downloads start in the recording.
constexpr int kDownloadStart = 100;

struct Video {
    uint32_t type;
    uint64_t timestamp;
    Bytes data;
    bool operator==(const Video&) const = default;
};

// What the callbacks were told, service by service ("live", "vod", "vod2", "down", "chat", "cmd", "conn").
struct Heard {
    std::vector<std::string> events;  // such as "conn 1 0", "live start 0 ''", "vod stop", "cmd 1025 'hi'"
    std::vector<Video> video[6];      // by service id
    std::map<int, std::vector<Video>> live;  // live video by connection
    Bytes download;
    std::vector<sim::TalkFrame> audio;
    std::string device;  // the connect event's description of the device
    int ctype = -1;      // the last connect event's kind of connection
};

// How a connection by device id reaches the camera: through a relay, or on the LAN after the camera
// answered the search.
enum class Route { kDirect, kUdpRelay, kTcpRelay, kLan };

// How the application reaches the camera.
struct Setup {
    int encrypt_type;  // the camera's
    int proto;         // VYXC_PROTO_TCP or VYXC_PROTO_UDT
    Route route = Route::kDirect;
};
std::string setup_name(const ::testing::TestParamInfo<Setup>& info);

// What the camera sends as video: the clip, with a key frame each second, looped for live video.
std::vector<Video> clip_video(size_t count);

class App : public ::testing::TestWithParam<Setup> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the kit, with every module and callback registered.
    void init();
    // The same, with the kit's work directory there.
    void init_at(const std::string& work_dir);
    void release();

    static int encrypt_type() { return GetParam().encrypt_type; }
    static int encrypt() { return encrypt_type() == kEncryptRsaAes ? VYXC_ENCRYPT_ON : VYXC_ENCRYPT_OFF; }
    // The new connection's id, once it has logged in.
    int log_in(const sim::Camera& camera);
    int connect(const sim::Camera& camera, const char* password);

    // Runs inside every callback, after it has been recorded, with its service and its stream (-1 for the
    // connection's own events). Set it before what raises the callbacks.
    static void on_callback(std::function<void(const char* service, int conn, int stream)> hook);
    static Heard heard();
    static void forget();
    std::string work_file(const char* name) const { return work_dir_->path(name); }
    [[nodiscard]] static bool wait_for(const std::string& event);
    [[nodiscard]] static bool wait_until(const std::function<bool(const Heard&)>& condition);

    sim::Camera camera{{.device = {.encrypt_type = encrypt_type()}, .paced = false}};

private:
    std::optional<TempDir> work_dir_;
    bool started_ = false;
};

}  // namespace vyx::test
