// The live-stream client end to end, and what every media export promises.

#include <atomic>
#include <thread>

#include "client/services/live.h"
#include "client/services/live_timeouts.h"
#include "client/services/services_fixture.h"
#include "client/worker/client_worker.h"
#include "kernel/clock.h"
#include "platform/thread.h"

namespace vyx::test {
namespace {

using std::to_string;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hand-written stream messages: [BE32 header length][VyxVyxtpStreamFrame][payload].
// Metadata: video codec 1, 1920 x 1080 at 25 frames per second, audio codec 2, user bytes "ok".
constexpr const char* kMetadata = "00000014 0A12 0801 10800F 18B808 2090A10F 2802 5202 'ok'";
// A key frame of 5 bytes at 9, and two bytes more that the payload does not include.
constexpr const char* kKeyFrame = "00000008 1206 0801 1005 1809 'hello' 'xx'";
// Audio of 3 bytes at 7.
constexpr const char* kAudio = "00000006 1A04 0803 1007 'abc'";

// Each test starts on a connection that is already logged in to the scripted device, with the
// recording callbacks registered for all the media services. Expectations are therefore texts such
// as "audio 7 616263", read back per stream.
class LiveTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        init_media();
        conn_ = log_in(device_->device());
    }

    // A started live stream.
    int start_stream() {
        // The positive id returned here says only that the request went out. Whether the device
        // accepted it comes later through the event callback, so the helper waits for event 0 with
        // code 0.
        const int stream = vyxc_stream_open(conn_, 2, 1, 1, 0);
        EXPECT_GT(stream, 0);
        EXPECT_TRUE(wait_for_stream(conn_, stream, "event 0 0 ''"));
        return stream;
    }

    // A started stream that the time-out checker watches.
    int start_watched_stream() {
        const int stream = start_stream();
        // The start event does not show that the watch is in place yet, so this polls for it. The
        // time-out tests move the clock by hand and need the watch to exist before they do.
        EXPECT_TRUE(eventually([&] { return vyx_live_watches_for_test(conn_, stream); }));
        return stream;
    }

    // Goes from the device to the client. The text is turned into bytes as it stands, so a test
    // can send a length that does not match what follows.
    void send(int stream, std::string_view message_hex) {
        device_->send(stream, kServiceLive, hex(message_hex));
    }

    // Holds -1 until SetUp has logged in.
    int conn_ = -1;
};

// Runs each test of the suite once per transport. ServicesTest::SetUp reads the parameter and
// selects the transport before anything connects.
INSTANTIATE_TEST_SUITE_P(BothTransports, LiveTest, testing::Values(Transport::kTcp, Transport::kUdt),
                         transport_name);

// Covers the whole life of a stream: the start request on the wire, four messages of different
// kinds and sizes, and the order of the callbacks when it closes.
TEST_P(LiveTest, FramesArriveIntactAndSplitAtTheirHeader) {
    const int stream = vyxc_stream_open(conn_, 2, 1, 1, 0);
    ASSERT_GT(stream, 0);
    // channel 2, sub-stream 1, key frames only, no IE: every field present.
    EXPECT_TRUE(device_->wait_for("start " + to_string(stream) + " 1 0802100118012000"));
    ASSERT_TRUE(wait_for_stream(conn_, stream, "event 0 0 ''"));

    send(stream, kMetadata);
    send(stream, kKeyFrame);
    send(stream, kAudio);
    const Bytes large = pattern(300'000);
    // The header is 10 bytes long, 2 for the outer field and 8 inside it. The length field E0 A7
    // 12 is a varint: 96 + 39 * 128 + 18 * 16384 = 300000, which must equal the size of the
    // pattern appended below.
    Bytes message = hex("0000000A 1208 0802 10E0A712 1801");  // a frame of type 2 and 300000 bytes at 1
    message.insert(message.end(), large.begin(), large.end());
    device_->send(stream, kServiceLive, message);
    // The large frame was sent last, so once it is recorded the three before it must be there too,
    // and the full list can be compared without further waiting.
    ASSERT_TRUE(wait_for_stream(conn_, stream, "video 2 1 " + to_hex(large)));
    // The frame rate is passed on as it was sent, 250000 for 25 frames per second, and the audio
    // fields that the message leaves out arrive as 0. The video text ends at "hello": the two
    // bytes beyond the promised 5 are cut off.
    EXPECT_THAT(seen(conn_, stream),
                ElementsAre("event 0 0 ''", "meta 1 1920 1080 250000 2 0 0 0 0 6F6B", "video 1 9 68656C6C6F",
                            "audio 7 616263", "video 2 1 " + to_hex(large)));

    vyxc_stream_close(conn_, stream);
    EXPECT_TRUE(device_->wait_for("stop " + to_string(stream)));
    ASSERT_TRUE(wait_for_stream(conn_, stream, "event 1 0 null"));
    EXPECT_THAT(seen(conn_, stream).back(), "event 1 0 null");
    // The frame callback gets its end marker before the event callback reports the stop, so an
    // application can rely on event 1 being the last call for a stream.
    EXPECT_EQ(seen(conn_, stream).end()[-2], "stopped");
}

// Controls travel as notifies on the stream's own id: 513 with an empty body asks for a key frame,
// 514 carries the mode. Mode 0 is written out as 0800 and not left as an empty body.
TEST_P(LiveTest, ControlsReachTheDevice) {
    const int stream = start_stream();
    EXPECT_EQ(vyxc_stream_insert_keyframe(conn_, stream), 0);
    EXPECT_EQ(vyxc_stream_set_mode(conn_, stream, 1), 0);
    EXPECT_EQ(vyxc_stream_set_mode(conn_, stream, 0), 0);
    const std::string on = to_string(stream);
    // Waiting for the last of the three notifies is enough, because the list below then also
    // proves that the earlier ones came before it.
    ASSERT_TRUE(device_->wait_for("notify " + on + " 514 0800"));
    EXPECT_THAT(device_->heard(), ElementsAre("start " + on + " 1 0802100118012000", "notify " + on + " 513 ",
                                              "notify " + on + " 514 0801", "notify " + on + " 514 0800"));

    // The two errors differ on purpose in what they tell the caller: an unknown connection gives
    // an invalid handle, a known connection with an unknown stream gives an invalid parameter.
    EXPECT_EQ(vyxc_stream_insert_keyframe(conn_ + 1, stream), VYXC_ERR_INVALID_HANDLE);
    EXPECT_EQ(vyxc_stream_set_mode(conn_, stream + 1, 1), VYXC_ERR_INVALID_PARAM);  // no such stream
}

TEST_P(LiveTest, BadMessagesAreDroppedAndTheStreamGoesOn) {
    // In the parse errors, ret=0 stands for a message that ends before its header does, and ret=-1
    // for a complete header that cannot be decoded. In the second row the length says 9 but 8
    // bytes follow. In the audio row 4 bytes are promised and 3 sent. An empty header decodes, but
    // names no frame, hence type=0.
    const struct {
        const char* message;
        const char* log;
    } cases[] = {
        {"000000", "parse stream frame failed, ret=0"},                        // shorter than the length
        {"00000009 1206 0801 1005 1809", "parse stream frame failed, ret=0"},  // L beyond the message
        {"FFFFFFFF 12", "parse stream frame failed, ret=0"},                   // L near 2^32
        {"00000002 12FF", "parse stream frame failed, ret=-1"},  // a header that does not decode
        {"00000008 1206 0801 1006 1809 'hello'", "video data length failed"},  // 6 bytes promised, 5 sent
        {"00000006 1A04 0804 1007 'abc'", "audio data length failed"},
        {"00000000", "unknown stream frame type, type=0"},
    };
    const int stream = start_stream();
    for (const auto& c : cases) {
        // A new capture for each case: the first three rows expect the same text, so a line left
        // from the row before would otherwise satisfy the next one.
        LogCapture log;
        send(stream, c.message);
        EXPECT_TRUE(eventually([&] { return log.contains(c.log); })) << c.message;
    }
    // A good message after the bad ones shows that the stream still works. Since it was sent last,
    // its arrival also means that a callback for one of the bad messages would already be in the
    // list.
    send(stream, kAudio);
    ASSERT_TRUE(wait_for_stream(conn_, stream, "audio 7 616263"));
    EXPECT_THAT(seen(conn_, stream), ElementsAre("event 0 0 ''", "audio 7 616263"));
}

// What renews a stream's time is a header that parses, not a frame that is delivered. The two
// blocks send one message on each side of that line.
TEST_P(LiveTest, OnlyMessagesThatParseKeepAStreamFromTimingOut) {
    const int stream = start_watched_stream();
    const std::string line =
        "stream service data timeout, conn=" + to_string(conn_) + ", stream=" + to_string(stream);
    {
        LogCapture log;
        // The clock moves before the message is sent. If the broken message counted as data, it
        // would renew the time here and the check below would log nothing.
        vyx_clock_shift(kLiveDataTimeoutMs);
        send(stream, "00000009 1206 0801 1005 1809");  // cut short: no data
        // The log line proves that the client has handled the message. Without this wait the
        // checker could run first and the result would say nothing about the message.
        ASSERT_TRUE(eventually([&] { return log.contains("parse stream frame failed, ret=0"); }));
        vyx_live_check_timeouts();
        EXPECT_TRUE(log.contains(line));
    }
    {
        // The capture must be new, because the time-out line of the first block would make the
        // EXPECT_FALSE below fail. The second send also shows that a logged time-out does not stop
        // the stream from taking messages.
        LogCapture log;
        vyx_clock_shift(kLiveDataTimeoutMs);
        send(stream, "00000008 1206 0801 1006 1809 'hello'");  // parsed, though its payload is short
        ASSERT_TRUE(eventually([&] { return log.contains("video data length failed"); }));
        vyx_live_check_timeouts();
        EXPECT_FALSE(log.contains(line));
    }
}

// SetUp has registered the module with good callbacks. A later init without a data callback must
// fail before it touches that registration, which is checked through both of its effects, the
// watch and the delivery.
TEST_P(LiveTest, ARefusedInitLeavesTheRegisteredModuleAsItWas) {
    const int stream = start_watched_stream();
    EXPECT_EQ(vyxc_stream_init_module(note_event, nullptr), VYXC_ERR_INVALID_PARAM);
    // The stream is still watched, and still delivered.
    LogCapture log;
    vyx_clock_shift(kLiveDataTimeoutMs);
    vyx_live_check_timeouts();
    EXPECT_TRUE(log.contains("stream service data timeout, conn=" + to_string(conn_) +
                             ", stream=" + to_string(stream)));
    send(stream, kAudio);
    EXPECT_TRUE(wait_for_stream(conn_, stream, "audio 7 616263"));
}

TEST_P(LiveTest, TheVideoTimeIsTakenOnceTheApplicationHasHadTheFirstPicture) {
    const int stream = start_stream();
    // Has three states: -1 until the first picture reaches the callback, then 0 or 1 for whether
    // the connection already had its flag set at that moment.
    std::atomic<int> appeared_before = -1;
    set_hook([&](const Call& call) {
        // Compares the end of the text, since each note begins with the stream's tag. The second
        // condition keeps the value from the first picture if more should follow.
        if (!call.what.ends_with("video 1 9 68656C6C6F") || appeared_before != -1) return;
        appeared_before = vyx_conn_get(kKindAdk, call.conn)->video_appeared ? 1 : 0;
    });
    send(stream, kKeyFrame);
    ASSERT_TRUE(eventually([&] { return appeared_before != -1; }));
    // Inside the callback the flag must still be unset. It is set after the application's callback
    // has returned, possibly a little later than the test sees appeared_before change, so the next
    // line polls.
    EXPECT_EQ(appeared_before, 0);
    EXPECT_TRUE(eventually([&] { return vyx_conn_get(kKindAdk, conn_)->video_appeared.load(); }));
}

// No line of this test calls vyx_live_check_timeouts, so the time-out line can come only from the
// worker's own runs of the checker.
TEST_P(LiveTest, TheClientWorkerRunsTheChecker) {
    const TempDir dir;
    ASSERT_EQ(_vyxc_client_worker_start(dir.path().c_str(), nullptr), 0);
    // SetUp registered the module before this worker was started, so it is taken out and
    // registered again while the worker runs.
    vyxc_stream_release_module();
    ASSERT_EQ(vyxc_stream_init_module(note_event, note_frame), 0);  // installs it in the running worker
    const int stream = start_watched_stream();
    const std::string line =
        "stream service data timeout, conn=" + to_string(conn_) + ", stream=" + to_string(stream);
    LogCapture log;
    vyx_clock_shift(kLiveDataTimeoutMs);
    EXPECT_TRUE(eventually([&] { return log.contains(line); }));
    _vyxc_client_worker_stop();
}

TEST_P(LiveTest, TheFirstKeyFrameOfAStreamIsLoggedOnce) {
    const int stream = start_stream();
    LogCapture log;
    for (int i = 0; i < 3; ++i) send(stream, kKeyFrame);
    // Four notes are the start event and three key frames. The log is read only after the third
    // has been delivered, when a repeated line would already have been written.
    ASSERT_TRUE(eventually([&] { return seen(conn_, stream).size() == 4; }));
    const std::string text = log.text();
    const std::string line = "stream service recved first key frame, conn=" + to_string(conn_);
    // The first and the last place of the text are the same when it occurs once, but also when it
    // is absent and both searches give npos. The next check rules out the second case.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find(line), std::string::npos);
}

TEST_P(LiveTest, ARefusedStartGivesTheDevicesCodeAndIsClosed) {
    // Each row gives the code returned by the device's session, the bytes of its answer, the start
    // of the expected event and whether the client then closes the stream. The -27 is a negative
    // varint, sign-extended to 64 bits and so ten bytes long.
    const struct {
        int session_ec;
        const char* response;
        const char* event;
        bool closed;
    } cases[] = {
        {0, "08E5FFFFFFFFFFFFFFFF01", "event 0 -27 'device not online'", true},  // err_code -27
        {0, "FF", "event 0 -19 'parse data failed'", true},        // an answer that does not decode
        {VYXC_ERR_SERVICE_OCCUPIED, "", "event 0 -1002 ", false},  // the session's own refusal
    };
    for (const auto& c : cases) {
        // Must come before the open, because the device reads its prepared answer as soon as the
        // start request arrives.
        device_->answer_starts(c.session_ec, c.response);
        const int stream = vyxc_stream_open(conn_, 1, 1, 0, 0);
        // The open itself succeeds even though the start will be refused; the refusal reaches the
        // application as event 0 with a code.
        ASSERT_GT(stream, 0);
        ASSERT_TRUE(eventually([&] { return !seen(conn_, stream).empty(); })) << c.event;
        // Compares only the beginning, so the row for the session's refusal can leave the text
        // after -1002 open.
        EXPECT_THAT(seen(conn_, stream)[0], ::testing::StartsWith(c.event));
        // When the session accepted the stream but the service's answer is a refusal or
        // unreadable, a stream exists on the device, and the client closes it without being asked.
        // The application then sees the same ending as after its own close.
        if (c.closed) {
            EXPECT_TRUE(device_->wait_for("stop " + to_string(stream))) << c.event;
            ASSERT_TRUE(wait_for_stream(conn_, stream, "event 1 0 null")) << c.event;
            EXPECT_THAT(seen(conn_, stream),
                        ElementsAre(seen(conn_, stream)[0], "stopped", "event 1 0 null"));
        }
    }
}

// Closing from inside a callback must neither block nor lose or double the closing calls. It is
// tried from the event callback and then from the frame callback, and the lists show each call
// once.
TEST_P(LiveTest, AStreamClosesFromItsOwnCallbacks) {
    std::atomic<bool> close_at_start = true;
    set_hook([&](const Call& call) {
        if (call.what.ends_with("event 0 0 ''") && close_at_start) vyxc_stream_close(call.conn, call.stream);
        if (call.what.ends_with("video 1 9 68656C6C6F")) vyxc_stream_close(call.conn, call.stream);
    });
    const int first = vyxc_stream_open(conn_, 1, 1, 0, 0);
    ASSERT_TRUE(wait_for_stream(conn_, first, "event 1 0 null"));
    EXPECT_THAT(seen(conn_, first), ElementsAre("event 0 0 ''", "stopped", "event 1 0 null"));

    // Has to change before the second open, because the start event may arrive at any time after
    // it and would then close that stream too.
    close_at_start = false;
    const int second = vyxc_stream_open(conn_, 1, 1, 0, 0);
    ASSERT_TRUE(wait_for_stream(conn_, second, "event 0 0 ''"));
    send(second, kKeyFrame);
    ASSERT_TRUE(wait_for_stream(conn_, second, "event 1 0 null"));
    EXPECT_THAT(seen(conn_, second),
                ElementsAre("event 0 0 ''", "video 1 9 68656C6C6F", "stopped", "event 1 0 null"));
}

TEST_P(LiveTest, ReleaseWaitsForARunningCallbackAndNoneStartsAfterIt) {
    const int stream = start_stream();
    // The hook holds the first audio callback until go_on is set. Just before that callback ends
    // it copies release_returned, so returned_early becomes true if the release did not wait.
    std::atomic<bool> in_callback = false, go_on = false, release_returned = false, returned_early = false;
    set_hook([&](const Call& call) {
        // The exchange lets just the first matching callback through to the waiting loop; a later
        // one returns at once.
        if (!call.what.ends_with("audio 7 616263") || in_callback.exchange(true)) return;
        while (!go_on) platform::sleep_ms(1);
        returned_early = release_returned.load();
    });
    send(stream, kAudio);
    ASSERT_TRUE(eventually([&] { return in_callback.load(); }));
    // Runs on its own thread because the release is expected to block until the test lets the
    // callback go.
    std::thread release([&] {
        vyxc_stream_release_module();
        release_returned = true;
    });
    // The record leaves the table as the release begins.
    ASSERT_TRUE(eventually(
        [] { return !vyx_sdk_ctx(kKindAdk).stream_services.find(kServiceLive, &vyx_service_t::data_proc); }));
    // Set only now, when the release is known to have begun. Setting it earlier could let the
    // callback finish first, and there would be nothing left to wait for.
    go_on = true;
    release.join();
    EXPECT_FALSE(returned_early);

    // Counted after the release has returned. The audio and the close that follow must add
    // nothing, not even the usual "stopped" and event 1, although the device still hears the stop.
    const size_t before = seen(conn_, stream).size();
    send(stream, kAudio);
    vyxc_stream_close(conn_, stream);
    EXPECT_TRUE(device_->wait_for("stop " + to_string(stream)));
    EXPECT_EQ(rpc(conn_, kEchoCommand), 0);  // whatever came before the answer has been handled
    EXPECT_EQ(seen(conn_, stream).size(), before);
}

// Here the running callback is the caller itself, so a release that waited for it would never
// return.
TEST_P(LiveTest, ReleaseFromACallbackDoesNotWait) {
    set_hook([](const Call& call) {
        if (call.what.ends_with("event 0 0 ''")) vyxc_stream_release_module();
    });
    const int stream = vyxc_stream_open(conn_, 1, 1, 0, 0);
    ASSERT_TRUE(wait_for_stream(conn_, stream, "event 0 0 ''"));
    send(stream, kAudio);
    // The echo's answer comes after the audio on the same connection, so by now the audio has been
    // handled and the missing note means it was dropped.
    EXPECT_EQ(rpc(conn_, kEchoCommand), 0);
    EXPECT_THAT(seen(conn_, stream), ElementsAre("event 0 0 ''"));
    // And the module can be registered again.
    ASSERT_EQ(vyxc_stream_init_module(note_event, note_frame), 0);
    // The stream was opened before the release and never closed, so the new registration picks it
    // up again without another open.
    send(stream, kAudio);
    EXPECT_TRUE(wait_for_stream(conn_, stream, "audio 7 616263"));
}

// Runs three things against each other: the checker in a tight loop, 50 rounds of release and
// init, and 20 streams opened, fed and closed. Which callbacks arrive depends on timing, so the
// test checks only return codes and what the device hears.
TEST_P(LiveTest, ReleaseIsSafeAgainstTheCheckerAndStreamsThatComeAndGo) {
    std::atomic<bool> done = false;
    std::thread checker([&] {
        while (!done) vyx_live_check_timeouts();
    });
    std::thread cycler([&] {
        for (int i = 0; i < 50; ++i) {
            vyxc_stream_release_module();
            EXPECT_EQ(vyxc_stream_init_module(note_event, note_frame), 0);
        }
    });
    for (int i = 0; i < 20; ++i) {
        const int stream = vyxc_stream_open(conn_, 1, 1, 0, 0);
        EXPECT_GT(stream, 0);
        // Leaves the loop instead of using ASSERT, which would return from the test while both
        // threads are still joinable, and destroying such a std::thread ends the process.
        if (!device_->wait_for("start " + to_string(stream) + " 1 0801100118002000")) break;
        send(stream, kKeyFrame);
        vyxc_stream_close(conn_, stream);
        if (!device_->wait_for("stop " + to_string(stream))) break;
        device_->forget_heard();  // the next stream may take the same id
    }
    // The cycler ends by itself after its rounds, while the checker runs until done is set. Both
    // are joined before the atomic that they capture goes out of scope.
    cycler.join();
    done = true;
    checker.join();
    // The cycler's last step was an init, so this one registers over an existing registration and
    // must succeed as well.
    EXPECT_EQ(vyxc_stream_init_module(note_event, note_frame), 0);
}

// ---- What every media export promises ----

// These need no device, and so no second transport.
INSTANTIATE_TEST_SUITE_P(OverTcp, ServicesTest, testing::Values(Transport::kTcp), transport_name);

// Each export is called once while the table is built, and the results are compared afterwards, so
// one failure does not hide the others and is reported by name.
TEST_P(ServicesTest, ExportsRefuseNullPointersAndBadArguments) {
    init_media();
    ScriptedDevice device;
    const int conn = log_in(device.device());
    const int stream = 1;
    const vyx_date_time_t when{2019, 8, 30, 0, 0, 0, 0};
    // The row with channel 0 on an unknown connection fixes the order of the checks: arguments
    // come before the handle. The row with 65536 + 1 makes sure that a stream id is refused and
    // not cut to 16 bits, which would turn it into stream 1.
    const struct {
        const char* call;
        int result;
        int expected;
    } cases[] = {
        {"stream init without data proc", vyxc_stream_init_module(note_event, nullptr),
         VYXC_ERR_INVALID_PARAM},
        {"vod init without data proc", vyxc_vod_init_module(note_event, nullptr), VYXC_ERR_INVALID_PARAM},
        {"vod2 init without data proc", vyxc_vod2_init_module(nullptr, nullptr), VYXC_ERR_INVALID_PARAM},
        {"down init without data proc", vyxc_down_init_module(note_event, nullptr), VYXC_ERR_INVALID_PARAM},
        {"chat init without data proc", vyxc_chat_init_module(note_event, nullptr), VYXC_ERR_INVALID_PARAM},
        {"channel 0", vyxc_stream_open(conn, 0, 1, 0, 0), VYXC_ERR_INVALID_PARAM},
        {"sub-stream 0", vyxc_stream_open(conn, 1, 0, 0, 0), VYXC_ERR_INVALID_PARAM},
        {"channel 0 on no connection", vyxc_stream_open(conn + 1, 0, 1, 0, 0), VYXC_ERR_INVALID_PARAM},
        {"vod without path", vyxc_vod_open(conn, nullptr, 0), VYXC_ERR_INVALID_PARAM},
        {"vod2 without start", vyxc_vod2_open(conn, 1, nullptr), VYXC_ERR_INVALID_PARAM},
        {"vod2 skip without pos", vyxc_vod2_skip_to(conn, stream, nullptr), VYXC_ERR_INVALID_PARAM},
        {"down without path", vyxc_down_open(conn, nullptr, 0), VYXC_ERR_INVALID_PARAM},
        {"chat without audio", vyxc_chat_write(conn, stream, nullptr, 4, 0), VYXC_ERR_INVALID_PARAM},
        {"chat stream beyond 16 bits", vyxc_chat_write(conn, 65536 + stream, nullptr, 0, 0),
         VYXC_ERR_INVALID_PARAM},
        {"stream on no connection", vyxc_stream_open(conn + 1, 1, 1, 0, 0), VYXC_ERR_INVALID_HANDLE},
        {"vod on no connection", vyxc_vod_open(conn + 1, "a", 0), VYXC_ERR_INVALID_HANDLE},
        {"vod2 on no connection", vyxc_vod2_open(conn + 1, 1, &when), VYXC_ERR_INVALID_HANDLE},
        {"down on no connection", vyxc_down_open(conn + 1, "a", 0), VYXC_ERR_INVALID_HANDLE},
        {"chat on no connection", vyxc_chat_open(conn + 1), VYXC_ERR_INVALID_HANDLE},
        {"speed on no connection", vyxc_vod_set_speed(conn + 1, stream, 2), VYXC_ERR_INVALID_HANDLE},
        {"skip on no connection", vyxc_vod2_skip_to(conn + 1, stream, &when), VYXC_ERR_INVALID_HANDLE},
        {"write on no connection", vyxc_chat_write(conn + 1, stream, nullptr, 0, 0), VYXC_ERR_INVALID_HANDLE},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.call;
    // These two return nothing, so their effect is checked through the device, which must hear no
    // stop for an unknown connection or an unknown stream.
    vyxc_stream_close(conn + 1, stream);
    vyxc_down_close(conn, 999);
    // The failed inits have left the earlier registrations alone, and nothing was called back.
    EXPECT_NE(vyx_sdk_ctx(kKindAdk).stream_services.find(kServiceVod, &vyx_service_t::data_proc), nullptr);
    EXPECT_THAT(device.heard(), IsEmpty());
    EXPECT_EQ(calls(conn).size(), 1u);  // the login
}

// The arguments are acceptable ones, so the result can be put down to the stopped kit. The calls
// name connection 0, which nobody opened, so the kit's state is tested before the handle.
TEST_P(ServicesTest, WithoutTheKitExportsAreNotReadyOrDoNothing) {
    stop_kit();
    const vyx_date_time_t when{};
    EXPECT_EQ(vyxc_stream_init_module(note_event, note_frame), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_vod_init_module(note_event, note_frame), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_vod2_init_module(note_event, note_frame), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_down_init_module(note_event, note_package), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_chat_init_module(note_chat_event, note_chat), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_cmd_init_module([](int, int, const void*, int) {}), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_stream_open(0, 1, 1, 0, 0), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_vod_open(0, "a", 0), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_vod2_open(0, 1, &when), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_down_open(0, "a", 0), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_chat_open(0), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_stream_insert_keyframe(0, 1), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_vod_skip_to(0, 1, 5), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_chat_write(0, 1, nullptr, 0, 0), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyxc_cmd_send_notify(0, 1025, nullptr, 0), VYXC_ERR_NOT_READY);
    vyxc_dev_info_t info{};
    EXPECT_EQ(vyxc_cmd_get_dev_info(0, &info), VYXC_ERR_NOT_READY);
    // These have no result to check. They only have to return, here without a kit and without a
    // module registered by this test.
    vyxc_stream_close(0, 1);
    vyxc_chat_release_module();
    vyxc_cmd_release_module();
    // An init that answered "not ready" must not have left a record behind in the table.
    for (uint32_t service : {kServiceVod, kServiceDown, kServiceVod2}) {
        EXPECT_EQ(vyx_sdk_ctx(kKindAdk).stream_services.find(service, &vyx_service_t::data_proc), nullptr);
    }
    // Puts the kit back as the test found it before TearDown resets the services and runs the base
    // class's part.
    start_kit();
}

}  // namespace
}  // namespace vyx::test
