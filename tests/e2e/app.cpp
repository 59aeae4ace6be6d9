/*
 * Runs the kit as an application would and keeps a record of what its callbacks report. init
 * registers the callbacks, which turn their arguments into event strings or copied media and store
 * them in one global record under a lock. Tests poll copies of that record through wait_for and
 * wait_until. The record and the hook outlive a single test, so SetUp clears the one and TearDown
 * the other.
 */
#include "e2e/app.h"

#include <algorithm>

#include "sim/clip.h"
#include "support/udt_collected.h"

namespace vyx::test {
namespace {

using std::to_string;

// Guards g_heard only. g_hook is read without it, so it must not change while callbacks can run.
std::mutex g_lock;
Heard g_heard;
std::function<void(const char*, int, int)> g_hook;

std::string quoted(const void* text) {
    return text ? "'" + std::string(static_cast<const char*>(text)) + "'" : "null";
}

// The hook runs after the lock is released, so it may call heard() or forget(), which take the
// same non-recursive mutex, and it finds its own event already recorded.
void record(const char* service, int conn, int stream, const std::function<void(Heard&)>& write) {
    {
        const std::lock_guard lock(g_lock);
        write(g_heard);
    }
    if (g_hook) g_hook(service, conn, stream);
}

void note(const char* service, int conn, int stream, std::string event) {
    record(service, conn, stream, [&](Heard& heard) { heard.events.push_back(std::move(event)); });
}

void VYXC_CALL on_connect(int conn, int type, int ctype, int ec, const char*, const char*, int,
                          const vyxc_dev_info_t* dev) {
    std::string device;
    if (dev) {
        device = std::string(dev->eid) + "/" + dev->name + "/" + to_string(dev->dev_type) + "/" +
                 to_string(dev->dev_sub_type) + "/" + to_string(dev->channel_num) + "/" +
                 to_string(dev->sub_stream_num) + "/" + dev->property;
    }
    // An event without device details leaves the earlier description in place, while ctype is
    // overwritten by every connect event.
    record("conn", conn, -1, [&](Heard& heard) {
        if (dev) heard.device = device;
        heard.ctype = ctype;
        heard.events.push_back("conn " + to_string(type) + " " + to_string(ec));
    });
}

template <uint32_t kService>
const char* name_of() {
    // Indexed by service id, as Heard::video is, so the order must follow the ids.
    constexpr const char* kNames[] = {"cmd", "live", "vod", "down", "chat", "vod2"};
    return kNames[kService];
}

// Start events carry the error text, stop events null; but chat's start carries its audio parameters.
template <uint32_t kService>
void VYXC_CALL on_stream_event(int conn, int stream, int event, int ec, const void* info) {
    std::string text = quoted(info);
    if (kService == kServiceChat && event == VYXC_SERVICE_EVENT_START) {
        const auto* audio = static_cast<const vyxc_chat_audio_param_t*>(info);
        text = to_string(audio->codec) + "/" + to_string(audio->channels) + "/" +
               to_string(audio->sample_rate) + "/" + to_string(audio->sample_bits);
    }
    const std::string kind =
        event == VYXC_SERVICE_EVENT_START ? " start " + to_string(ec) + " " + text : " stop";
    note(name_of<kService>(), conn, stream, std::string(name_of<kService>()) + kind);
}

template <uint32_t kService>
void VYXC_CALL on_frame(int conn, int stream, int frame_type, const void* frame) {
    const char* service = name_of<kService>();
    switch (frame_type) {
        case VYXC_FRAME_METADATA: {
            const auto* metadata = static_cast<const vyxc_stream_metadata_t*>(frame);
            return note(service, conn, stream,
                        std::string(service) + " metadata " + to_string(metadata->video_codec) + " " +
                            to_string(metadata->video_width) + "x" + to_string(metadata->video_height) + " " +
                            to_string(metadata->video_framerate) + " " + to_string(metadata->duration));
        }
        case VYXC_FRAME_VIDEO: {
            const auto* video = static_cast<const vyxc_stream_video_frame_t*>(frame);
            return record(service, conn, stream, [&](Heard& heard) {
                // Copies the bytes, so the record does not depend on the kit's buffer once the
                // callback returns. The copy goes to the per-connection list first, because the
                // next push moves it away.
                Video copy{video->type, video->timestamp, {video->data, video->data + video->len}};
                if (kService == kServiceLive) heard.live[conn].push_back(copy);
                heard.video[kService].push_back(std::move(copy));
            });
        }
        case VYXC_FRAME_STOPPED:
            return note(service, conn, stream, std::string(service) + " end");
        default:
            return note(service, conn, stream, std::string(service) + " frame " + to_string(frame_type));
    }
}

void VYXC_CALL on_package(int conn, int stream, const vyxc_down_package_t* package) {
    if (!package) return note("down", conn, stream, "down end");
    record("down", conn, stream, [&](Heard& heard) {
        // Packages must arrive without gap or overlap: after 2000 bytes the next one has to start
        // at 100 + 2000 = 2100. The check precedes the insert, which changes the size it relies
        // on. Calling forget() in mid-download would therefore make the next package count as out
        // of place.
        if (package->send_pos != kDownloadStart + heard.download.size() ||
            package->file_size != sim::clip_bytes().size()) {
            heard.events.push_back("down package " + to_string(package->pkg_id) + " out of place");
        }
        heard.download.insert(heard.download.end(), package->data, package->data + package->len);
    });
}

void VYXC_CALL on_audio(int conn, int stream, const uint8_t* audio, uint32_t len, uint64_t timestamp) {
    // All three must be empty to mean the end; a zero-length packet with a timestamp is still
    // recorded as audio.
    if (!audio && len == 0 && timestamp == 0) return note("chat", conn, stream, "chat end");
    record("chat", conn, stream, [&](Heard& heard) {
        heard.audio.push_back({timestamp, {audio, audio + len}});
    });
}

void VYXC_CALL on_command(int conn, int command, const void* data, int len) {
    const std::string text(static_cast<const char*>(data), len);
    note("cmd", conn, -1, "cmd " + to_string(command) + " '" + text + "'");
}

}  // namespace

void App::SetUp() {
    const std::lock_guard lock(g_lock);
    g_heard = {};
}

// Test names must be unique within a suite. The protocol appears only for the direct route, so two
// relay or LAN setups that differ in protocol alone would clash.
std::string setup_name(const ::testing::TestParamInfo<Setup>& info) {
    const std::string privacy = info.param.encrypt_type == kEncryptRsaAes ? "Encrypted" : "Plain";
    switch (info.param.route) {
        case Route::kUdpRelay:
            return privacy + "ThroughAUdpRelay";
        case Route::kTcpRelay:
            return privacy + "ThroughATcpRelay";
        case Route::kLan:
            return privacy + "OnTheLan";
        case Route::kDirect:
            break;
    }
    return privacy + (info.param.proto == VYXC_PROTO_UDT ? "OverUdt" : "OverTcp");
}

std::vector<Video> clip_video(size_t count) {
    const std::vector<sim::Frame> frames = sim::split_frames(sim::clip_bytes());
    std::vector<Video> out;
    for (size_t i = 0; i < count; ++i) {
        const sim::Frame& frame = frames[i % frames.size()];
        // Counts from the running index, so time keeps rising when the clip loops. Multiplying
        // first avoids a growing error: at 30 frames a second, frame 30 gives 1000, not 30 * 33 =
        // 990.
        out.push_back({frame.key ? 1u : 2u,
                       i * 1000 / sim::kClipFramesPerSecond,
                       {frame.data.begin(), frame.data.end()}});
    }
    return out;
}

void App::TearDown() {
    // Releases the kit before dropping the hook, which callbacks may still use until then. A test
    // that has already called release() is not released twice.
    if (started_) release();
    g_hook = nullptr;
}

void App::init() {
    work_dir_.emplace();
    init_at(work_dir_->path());
}

// Leaves work_dir_ unset when called directly, so work_file() may be used only after init() and
// before release().
void App::init_at(const std::string& work_dir) {
    ASSERT_EQ(vyxc_init_sdk(work_dir.c_str(), 0, "e2e", 1, ""), 0);
    // Set before the modules are registered, so that TearDown still releases the kit if one of
    // them fails.
    started_ = true;
    vyxc_enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
    vyxc_register_callbacks(on_connect);
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    ASSERT_EQ(vyxc_stream_init_module(on_stream_event<kServiceLive>, on_frame<kServiceLive>), 0);
    ASSERT_EQ(vyxc_vod_init_module(on_stream_event<kServiceVod>, on_frame<kServiceVod>), 0);
    ASSERT_EQ(vyxc_vod2_init_module(on_stream_event<kServiceVod2>, on_frame<kServiceVod2>), 0);
    ASSERT_EQ(vyxc_down_init_module(on_stream_event<kServiceDown>, on_package), 0);
    ASSERT_EQ(vyxc_chat_init_module(on_stream_event<kServiceChat>, on_audio), 0);
    ASSERT_EQ(vyxc_cmd_init_module(on_command), 0);
}

void App::release() {
    vyxc_stream_release_module();
    vyxc_vod_release_module();
    vyxc_vod2_release_module();
    vyxc_down_release_module();
    vyxc_chat_release_module();
    vyxc_cmd_release_module();
    // The SDK goes after its modules, and the work directory is given up only once the kit is
    // finished with it.
    vyxc_release_sdk();
    started_ = false;
    work_dir_.reset();
}

int App::connect(const sim::Camera& target, const char* password) {
    const std::string host = "127.0.0.1";
    return vyxc_connect_by_hostname(host.c_str(), target.address().port, sim::kDefaultUser, password,
                                    GetParam().proto, encrypt(), 0);
}

int App::log_in(const sim::Camera& target) {
    const auto logins = [](const Heard& now) { return std::ranges::count(now.events, "conn 1 0"); };
    // Counted before connecting, since the event does not say which connection logged in. With one
    // earlier login on record, the wait is for a second. Counting afterwards could include the new
    // login and wait for one that never comes.
    const auto before = logins(heard());
    const int conn = connect(target, sim::kDefaultPassword);
    EXPECT_GE(conn, 0);
    EXPECT_TRUE(wait_until([&](const Heard& now) { return logins(now) > before; }));
    return conn;
}

void App::on_callback(std::function<void(const char*, int, int)> hook) {
    g_hook = std::move(hook);
}

void App::forget() {
    const std::lock_guard lock(g_lock);
    g_heard = {};
}

Heard App::heard() {
    const std::lock_guard lock(g_lock);
    return g_heard;
}

// Succeeds at once if the event is already on record, so call forget() before waiting for a
// repeat.
bool App::wait_for(const std::string& event) {
    return wait_until([&](const Heard& now) { return std::ranges::count(now.events, event) > 0; });
}

bool App::wait_until(const std::function<bool(const Heard&)>& condition) {
    // Each poll tests a fresh copy, so the condition runs without holding the lock.
    return eventually([&] { return condition(heard()); });
}

}  // namespace vyx::test
