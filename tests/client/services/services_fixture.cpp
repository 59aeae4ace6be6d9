/*
 * Plays the device's side of the services and turns what the client delivers into short texts that
 * tests compare as whole sequences. ScriptedDevice writes down each start, message, notify,
 * request and stop under a lock, and answers from values that the test has set beforehand. On the
 * client's side, the note functions of ServicesTest format the callback arguments, tag them with
 * the stream and store them in the running test, from where seen and wait_for_stream read them
 * back. SetUp has to run before a callback can be noted, because it sets the pointer that they all
 * go through.
 */
#include "client/services/services_fixture.h"

#include <algorithm>

#include "client/services/services.h"
#include "support/udt_collected.h"

namespace vyx::test {
namespace {

using std::to_string;

// The test whose SetUp ran last; not owned. The exports take plain function pointers, which cannot
// carry an object, so the callbacks find their test here.
ServicesTest* g_test = nullptr;

std::string hex_of(const uint8_t* data, size_t size) {
    return to_hex(ByteView(data, size));
}

// Notes are kept per connection, each tagged with its stream.
std::string tagged(int stream, const std::string& what) {
    // The colon ends the number, so the tag "1: " is no prefix of a note for stream 12.
    return to_string(stream) + ": " + what;
}

void note_stream(int conn, int stream, const std::string& what) {
    g_test->note({conn, stream, tagged(stream, what)});
}

}  // namespace

// The echo command is answered with success from the start, so tests can use it to wait for
// earlier traffic without any preparation. The handlers keep a pointer to this object, which
// therefore must stay where it is while the device lives.
ScriptedDevice::ScriptedDevice() : answers_{{kEchoCommand, {0, {}}}}, device_({.script = script()}) {}

DeviceScript ScriptedDevice::script() {
    return {
        .start =
            [this](vyx_vyxtp_ctx_t&, int stream, uint32_t service, ByteView request, Buffer& response) {
                // Comes before the guard because hear takes lock_ itself. The request is also
                // recorded before the answer leaves, which lets tests look it up as soon as the
                // client reports the start.
                hear("start " + to_string(stream) + " " + to_string(service) + " " + to_hex(request));
                const std::lock_guard lock(lock_);
                EXPECT_TRUE(response.assign(start_response_));
                // A code other than 0 is a refusal by the session itself, separate from an error
                // that the service writes into the response bytes.
                return start_ec_;
            },
        .message = [this](vyx_vyxtp_ctx_t&, int stream, uint32_t,
                          ByteView data) { hear("message " + to_string(stream) + " " + to_hex(data)); },
        .request =
            [this](vyx_vyxtp_ctx_t& session, int stream, uint32_t command, uint32_t req_id, ByteView data) {
                // Request id 0 marks a notify, which gets no response.
                if (req_id == 0) {
                    hear("notify " + to_string(stream) + " " + to_string(command) + " " + to_hex(data));
                    return;
                }
                hear("request " + to_string(command) + " " + to_hex(data));
                const std::lock_guard lock(lock_);
                // Kept even if the request is answered right away. A newer request with the same
                // command replaces it, so answer_last reaches only the latest.
                last_requests_[command] = {stream, req_id};
                // A command without a prepared answer stays open, and the test can answer it later
                // with answer_last.
                if (const auto found = answers_.find(command); found != answers_.end()) {
                    vyx_vyxtp_send_response(session, stream, command, req_id, found->second.first,
                                            found->second.second);
                }
            },
        .stop = [this](int stream, uint32_t) { hear("stop " + to_string(stream)); },
    };
}

void ScriptedDevice::hear(std::string what) {
    const std::lock_guard lock(lock_);
    heard_.push_back(std::move(what));
}

std::vector<std::string> ScriptedDevice::heard() {
    const std::lock_guard lock(lock_);
    // Returns a copy, so callers can go through it while the handlers add more.
    return heard_;
}

void ScriptedDevice::forget_heard() {
    const std::lock_guard lock(lock_);
    heard_.clear();
}

bool ScriptedDevice::wait_for(const std::string& what) {
    // Compares whole texts and also accepts one heard long before. A test in which stream ids may
    // repeat has to call forget_heard in between.
    return eventually([&] { return std::ranges::count(heard(), what) > 0; });
}

// Applies to each start that comes after it until it is called again. Code and response change
// under one lock, so a start never sees one without the other.
void ScriptedDevice::answer_starts(int ec, std::string_view response_hex) {
    const std::lock_guard lock(lock_);
    start_ec_ = ec;
    start_response_ = hex(response_hex);
}

void ScriptedDevice::send(int stream, uint32_t service, ByteView bytes) {
    device_.with_sessions([&](vyx_vyxtp_ctx_t& session) {
        // The ids are cut to the 16 bits that a message has for them.
        EXPECT_EQ(vyx_vyxtp_send_msg(session,
                                     {static_cast<uint16_t>(stream), static_cast<uint16_t>(service), bytes}),
                  0);
    });
}

// Takes the data as raw text, unlike the neighbouring methods, which expect hex.
void ScriptedDevice::notify(int stream, uint32_t command, std::string_view data) {
    device_.with_sessions([&](vyx_vyxtp_ctx_t& session) {
        EXPECT_EQ(vyx_vyxtp_send_notify(session, stream, command, as_bytes(data)), 0);
    });
}

void ScriptedDevice::answer(uint32_t command, int ec, std::string_view result_hex) {
    const std::lock_guard lock(lock_);
    // Adds or replaces the answer for later requests; one that is already waiting is not answered
    // by this.
    answers_[command] = {ec, hex(result_hex)};
}

void ScriptedDevice::answer_last(uint32_t command, int ec, std::string_view result_hex) {
    std::pair<int, uint32_t> request;
    {
        const std::lock_guard lock(lock_);
        // The command must have been requested before. Otherwise this makes an entry of zeros, and
        // 0 is not the id of a request. The copy lets lock_ go before the sessions are used, since
        // the handlers take it too.
        request = last_requests_[command];
    }
    const Bytes result = hex(result_hex);
    device_.with_sessions([&](vyx_vyxtp_ctx_t& session) {
        EXPECT_EQ(vyx_vyxtp_send_response(session, request.first, command, request.second, ec, result), 0);
    });
}

void ServicesTest::SetUp() {
    // The transport has to be chosen before the base class sets up.
    use_transport(GetParam());
    ConnTest::SetUp();
    g_test = this;
    on_call([this](const Call& call) {
        // The hook is copied under the lock and called without it, because a hook may block for
        // long or call back into the services. The shared pointer keeps the function alive if it
        // is replaced during the call.
        std::shared_ptr<const std::function<void(const Call&)>> hook;
        {
            const std::lock_guard lock(hook_lock_);
            hook = hook_;
        }
        if (hook) (*hook)(call);
    });
    device_.emplace();
}

void ServicesTest::set_hook(std::function<void(const Call&)> hook) {
    // Expects a function that can be called: an empty one would still give a non-null pointer here
    // and throw when the first note arrives.
    auto shared = std::make_shared<const std::function<void(const Call&)>>(std::move(hook));
    const std::lock_guard lock(hook_lock_);
    hook_ = std::move(shared);
}

void ServicesTest::TearDown() {
    // The services are reset while the device still exists, then the device goes, then the hook.
    // The base class comes last, as it was the first to be set up.
    vyx_services_reset();
    device_.reset();
    {
        const std::lock_guard lock(hook_lock_);
        hook_.reset();
    }
    ConnTest::TearDown();
}

// Not part of SetUp, so that a test can begin with nothing registered. The live and both playback
// services share note_frame, while downloads and two-way audio have callbacks of their own shape.
void ServicesTest::init_media() {
    ASSERT_EQ(vyxc_stream_init_module(note_event, note_frame), 0);
    ASSERT_EQ(vyxc_vod_init_module(note_event, note_frame), 0);
    ASSERT_EQ(vyxc_vod2_init_module(note_event, note_frame), 0);
    ASSERT_EQ(vyxc_down_init_module(note_event, note_package), 0);
    ASSERT_EQ(vyxc_chat_init_module(note_chat_event, note_chat), 0);
}

void ServicesTest::note_event(int conn, int stream, int event, int ec, const void* info) {
    // Reads the info as text ending in a zero byte. A null pointer becomes null and an empty text
    // becomes '', which keeps the two kinds of closing event apart.
    const std::string text = info ? "'" + std::string(static_cast<const char*>(info)) + "'" : "null";
    note_stream(conn, stream, "event " + to_string(event) + " " + to_string(ec) + " " + text);
}

void ServicesTest::note_chat_event(int conn, int stream, int event, int ec, const void* info) {
    std::string text = "null";
    if (info) {
        // For two-way audio the info is a structure, so note_event must not be used for it. The
        // result reads like 2/1/8000/16.
        const auto& audio = *static_cast<const vyxc_chat_audio_param_t*>(info);
        text = to_string(audio.codec) + "/" + to_string(audio.channels) + "/" + to_string(audio.sample_rate) +
               "/" + to_string(audio.sample_bits);
    }
    note_stream(conn, stream, "event " + to_string(event) + " " + to_string(ec) + " " + text);
}

void ServicesTest::note_frame(int conn, int stream, int frame_type, const void* frame) {
    // A type that no branch below handles keeps this text, so an unexpected frame shows up in a
    // comparison instead of vanishing. The same happens to a stop that comes with a frame.
    std::string text = "frame " + to_string(frame_type);
    if (frame_type == VYXC_FRAME_STOPPED && !frame) {
        text = "stopped";
    } else if (frame_type == VYXC_FRAME_METADATA) {
        const auto& m = *static_cast<const vyxc_stream_metadata_t*>(frame);
        text = "meta";
        // The order is part of what the tests compare: four video values, four audio values and
        // the duration, then the user bytes in hex or null.
        for (uint32_t number :
             {m.video_codec, m.video_width, m.video_height, m.video_framerate, m.audio_codec,
              m.audio_channels, m.audio_sample_rate, m.audio_sample_bits, m.duration}) {
            text += " " + to_string(number);
        }
        text += m.user_defined ? " " + hex_of(m.user_defined, m.user_defined_len) : " null";
    } else if (frame_type == VYXC_FRAME_VIDEO) {
        const auto& v = *static_cast<const vyxc_stream_video_frame_t*>(frame);
        text = "video " + to_string(v.type) + " " + to_string(v.timestamp) + " " + hex_of(v.data, v.len);
    } else if (frame_type == VYXC_FRAME_AUDIO) {
        const auto& a = *static_cast<const vyxc_stream_audio_frame_t*>(frame);
        text = "audio " + to_string(a.timestamp) + " " + hex_of(a.data, a.len);
    }
    note_stream(conn, stream, text);
}

void ServicesTest::note_package(int conn, int stream, const vyxc_down_package_t* p) {
    // A null package is the end marker of a download and is noted as such.
    note_stream(conn, stream,
                p ? "package " + to_string(p->pkg_id) + " " + to_string(p->file_size) + " " +
                        to_string(p->send_pos) + " " + hex_of(p->data, p->len)
                  : "package null");
}

void ServicesTest::note_chat(int conn, int stream, const uint8_t* audio, uint32_t len, uint64_t timestamp) {
    // The end is marked by no audio, length 0 and time 0 together. Empty audio with a time, say
    // 42, is still noted as a chat frame.
    note_stream(conn, stream,
                audio || len || timestamp ? "chat " + to_string(timestamp) + " " + hex_of(audio, len)
                                          : "chat stopped");
}

std::vector<std::string> ServicesTest::seen(int conn, int stream) {
    std::vector<std::string> out;
    // Matches by connection and stream id alone. If an id is used again on the same connection,
    // the notes of both streams come back as one list.
    const std::string tag = tagged(stream, "");
    for (const std::string& call : calls(conn)) {
        if (call.starts_with(tag)) out.push_back(call.substr(tag.size()));
    }
    return out;
}

bool ServicesTest::wait_for_stream(int conn, int stream, const std::string& what) {
    return wait_for(conn, tagged(stream, what));
}

}  // namespace vyx::test
