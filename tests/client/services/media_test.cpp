// Playback, download and two-way audio, end to end.

#include "client/services/services_fixture.h"

namespace vyx::test {
namespace {

using std::to_string;
using ::testing::ElementsAre;

// Uses one logged-in connection for playback by file, playback by time, download and two-way
// audio. The services share the framing of a length, a header and a payload, but differ in their
// requests, their events and their ending.
class MediaTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        init_media();
        conn_ = log_in(device_->device());
    }

    // Waits for the stream's start event, and gives the text that the device heard as its start.
    std::string started(int stream, const std::string& event = "event 0 0 ''") {
        // Does not wait for the device separately: its handler records a start before it answers,
        // so once the event is here the request is in the list.
        EXPECT_GT(stream, 0);
        EXPECT_TRUE(wait_for_stream(conn_, stream, event));
        for (const std::string& heard : device_->heard()) {
            // The space after the id keeps stream 1 from matching stream 12. The search begins at
            // 6, the length of "start ", and finds the space behind the id, so "start 1 4 0800"
            // gives "4 0800", the service and its request.
            if (heard.starts_with("start " + to_string(stream) + " "))
                return heard.substr(heard.find(' ', 6) + 1);
        }
        return "";
    }

    // Closes nothing itself. The caller has either closed the stream or had its start refused,
    // after which the client closes it on its own.
    void close_and_wait(int stream, const std::string& last) {
        EXPECT_TRUE(device_->wait_for("stop " + to_string(stream)));
        EXPECT_TRUE(wait_for_stream(conn_, stream, last));
    }

    int conn_ = -1;
};

INSTANTIATE_TEST_SUITE_P(BothTransports, MediaTest, testing::Values(Transport::kTcp, Transport::kUdt),
                         transport_name);

// Sends a good video frame, audio with extra bytes and a message cut short. The list at the end
// shows the first two without the extra bytes and no trace of the third.
TEST_P(MediaTest, PlaybackOfAFileCarriesFramesAndControls) {
    const int stream = vyxc_vod_open(conn_, "/rec/a.mp4", 7);
    EXPECT_EQ(started(stream), "2 0A0A2F7265632F612E6D70341007");  // service 2: path, start 7

    device_->send(stream, kServiceVod, hex("00000008 1206 0801 1005 1809 'hello'"));
    device_->send(stream, kServiceVod, hex("00000006 1A04 0803 1007 'abc' 'more'"));
    device_->send(stream, kServiceVod, hex("00000009 1206"));
    ASSERT_TRUE(wait_for_stream(conn_, stream, "audio 7 616263"));
    EXPECT_EQ(vyxc_vod_set_speed(conn_, stream, -2), 0);
    EXPECT_EQ(vyxc_vod_skip_to(conn_, stream, 300), 0);
    const std::string on = to_string(stream);
    // The speed is signed: -2 goes out as a ten-byte varint. The position 300 is AC 02, that is 44
    // + 2 * 128.
    EXPECT_TRUE(device_->wait_for("notify " + on + " 513 08FEFFFFFFFFFFFFFFFF01"));
    EXPECT_TRUE(device_->wait_for("notify " + on + " 514 08AC02"));

    vyxc_vod_close(conn_, stream);
    close_and_wait(stream, "event 1 0 null");
    EXPECT_THAT(seen(conn_, stream), ElementsAre("event 0 0 ''", "video 1 9 68656C6C6F", "audio 7 616263",
                                                 "stopped", "event 1 0 null"));
}

TEST_P(MediaTest, PlaybackFromATimeSendsItsSeconds) {
    // The expected seconds are those of this time read as UTC, so the machine's time zone must not
    // enter. The last value, 500, does not reach the request: it carries 1567182999 and is not
    // rounded up.
    const vyx_date_time_t when{2019, 8, 30, 16, 36, 39, 500};  // 1567182999 s
    const vyx_date_time_t none{};
    const int stream = vyxc_vod2_open(conn_, 3, &when);
    EXPECT_EQ(started(stream), "5 08031097A1A5EB05");
    // An all-zero time is sent as 0, with the field present, and not as a negative number worked
    // out from year 0.
    EXPECT_EQ(started(vyxc_vod2_open(conn_, 3, &none)), "5 08031000");

    device_->send(stream, kServiceVod2, hex("00000014 0A12 0801 10800F 18B808 2090A10F 2802 5202 'ok'"));
    ASSERT_TRUE(wait_for_stream(conn_, stream, "meta 1 1920 1080 250000 2 0 0 0 0 6F6B"));
    EXPECT_EQ(vyxc_vod2_set_speed(conn_, stream, 4), 0);
    EXPECT_EQ(vyxc_vod2_skip_to(conn_, stream, &when), 0);
    const std::string on = to_string(stream);
    EXPECT_TRUE(device_->wait_for("notify " + on + " 513 0804"));
    // A skip sends the same seconds as the open did, 97A1A5EB05, but as the first field of its own
    // message.
    EXPECT_TRUE(device_->wait_for("notify " + on + " 514 0897A1A5EB05"));

    vyxc_vod2_close(conn_, stream);
    close_and_wait(stream, "event 1 0 null");
}

// The device learns from a 513 notify with the package's id that a package arrived whole. One that
// is cut short gets neither an acknowledgement nor a callback.
TEST_P(MediaTest, ADownloadAcknowledgesEachWholePackageBeforeDeliveringIt) {
    const int stream = vyxc_down_open(conn_, "f", -1);
    EXPECT_EQ(started(stream), "3 0A016610FFFFFFFFFFFFFFFFFF01");  // start -1: all 64 bits

    // Package 7 of 4 bytes, of a file of 100 bytes, at 50; then 8, cut short; then 9.
    device_->send(stream, kServiceDown, hex("00000008 0807 1004 1864 2032 'data'"));
    // Promises 5 bytes and brings 4. The next package then starts at 54, which is 50 plus the 4
    // bytes of package 7.
    device_->send(stream, kServiceDown, hex("00000008 0808 1005 1864 2036 'data'"));
    device_->send(stream, kServiceDown, hex("00000008 0809 1001 1864 2036 'd'"));
    ASSERT_TRUE(wait_for_stream(conn_, stream, "package 9 100 54 64"));
    const std::string on = to_string(stream);
    // The device hears the notify on its own side, so its arrival is awaited separately from the
    // callback. Package 9 was sent last, so an acknowledgement for 8 would already be in the list.
    ASSERT_TRUE(device_->wait_for("notify " + on + " 513 0809"));
    // The device's list also holds the start request, so the notifies are picked out before the
    // comparison.
    std::vector<std::string> acks;
    for (const std::string& heard : device_->heard()) {
        if (heard.starts_with("notify")) acks.push_back(heard);
    }
    EXPECT_THAT(acks, ElementsAre("notify " + on + " 513 0807", "notify " + on + " 513 0809"));

    vyxc_down_close(conn_, stream);
    close_and_wait(stream, "event 1 0 ''");  // a download's stop carries the empty text
    EXPECT_THAT(seen(conn_, stream), ElementsAre("event 0 0 ''", "package 7 100 50 64617461",
                                                 "package 9 100 54 64", "package null", "event 1 0 ''"));
}

// The only service here whose start event carries a structure instead of text, and the only one in
// which the client sends media as well.
TEST_P(MediaTest, TwoWayAudioCarriesBothDirectionsAndTheDevicesParameters) {
    // err_code 0, codec 2, one channel, 8000 Hz, 16 bits
    device_->answer_starts(0, "0800 1002 1801 20C03E 2810");
    const int stream = vyxc_chat_open(conn_);
    EXPECT_EQ(started(stream, "event 0 0 2/1/8000/16"), "4 0800");

    device_->send(stream, kServiceChat, hex("00000004 0803 1009 'pcm' 'x'"));
    ASSERT_TRUE(wait_for_stream(conn_, stream, "chat 9 70636D"));
    const std::string on = to_string(stream);
    // Five bytes at time 42 become a 4-byte header, 0805 102A, followed by the audio. The call
    // after it shows that empty audio is still sent, as a header with length 0.
    EXPECT_EQ(vyxc_chat_write(conn_, stream, reinterpret_cast<const uint8_t*>("hello"), 5, 42), 0);
    EXPECT_EQ(vyxc_chat_write(conn_, stream, nullptr, 0, 42), 0);
    EXPECT_TRUE(device_->wait_for("message " + on + " 000000040805102A68656C6C6F"));
    EXPECT_TRUE(device_->wait_for("message " + on + " 000000040800102A"));
    EXPECT_EQ(vyxc_chat_write(conn_, stream + 1, nullptr, 0, 0), VYXC_ERR_INVALID_PARAM);

    vyxc_chat_close(conn_, stream);
    close_and_wait(stream, "event 1 0 null");
    EXPECT_THAT(seen(conn_, stream),
                ElementsAre("event 0 0 2/1/8000/16", "chat 9 70636D", "chat stopped", "event 1 0 null"));

    // The answer holds both the error -27 and codec 2. The event must show zeros for all the
    // parameters, so that an application does not take values from a refused start.
    device_->answer_starts(0, "08E5FFFFFFFFFFFFFFFF01 1002");  // refused, whatever else it says
    const int refused = vyxc_chat_open(conn_);
    EXPECT_EQ(started(refused, "event 0 -27 0/0/0/0"), "4 0800");
    close_and_wait(refused, "event 1 0 null");
}

TEST_P(MediaTest, EachServiceTakesItsOwnRefusal) {
    device_->answer_starts(0, "08E5FFFFFFFFFFFFFFFF01");
    const vyx_date_time_t when{};
    // Pairs each stream with its own closing event, because a download ends with an empty text
    // where the playback services give a null pointer.
    const std::pair<int, const char*> streams[] = {{vyxc_vod_open(conn_, "a", 0), "event 1 0 null"},
                                                   {vyxc_vod2_open(conn_, 1, &when), "event 1 0 null"},
                                                   {vyxc_down_open(conn_, "a", 0), "event 1 0 ''"}};
    for (const auto& [stream, stop] : streams) {
        // Called for its wait alone; the request text that it returns is of no interest here.
        started(stream, "event 0 -27 'device not online'");
        close_and_wait(stream, stop);
    }
}

TEST_P(MediaTest, BadMessagesOfEachServiceAreDropped) {
    const vyx_date_time_t when{};
    // Building the table opens a separate stream for each row, so the notes of one case cannot mix
    // with those of another. Playback by time expects the same "vod frame" wording as playback by
    // file. The length rows have a complete header that promises 1 or 2 bytes and no payload at
    // all.
    const struct {
        int stream;
        uint32_t service;
        const char* message;
        const char* log;
    } cases[] = {
        {vyxc_vod_open(conn_, "a", 0), kServiceVod, "0000", "parse vod frame failed, ret=0"},
        {vyxc_vod2_open(conn_, 1, &when), kServiceVod2, "00000002 12FF", "parse vod frame failed, ret=-1"},
        {vyxc_vod_open(conn_, "a", 0), kServiceVod, "00000004 1202 1001", "vod video data length failed"},
        {vyxc_vod_open(conn_, "a", 0), kServiceVod, "00000004 1A02 0801", "vod audio data length failed"},
        {vyxc_vod_open(conn_, "a", 0), kServiceVod, "00000000", "unknown vod frame type, type=0"},
        {vyxc_down_open(conn_, "a", 0), kServiceDown, "FFFFFFFF", "parse down package failed, ret=0"},
        {vyxc_down_open(conn_, "a", 0), kServiceDown, "00000001 FF", "parse down package failed, ret=-1"},
        {vyxc_chat_open(conn_), kServiceChat, "00000002 0802", "chat data length failed"},
        {vyxc_chat_open(conn_), kServiceChat, "00000003 0802", "parse chat frame failed, ret=0"},
    };
    for (const auto& c : cases) {
        // The start event has to be in before the bad message goes out, so that the count of notes
        // below has a fixed starting point of 1.
        ASSERT_TRUE(eventually([&] { return !seen(conn_, c.stream).empty(); })) << c.message;
        LogCapture log;
        device_->send(c.stream, c.service, hex(c.message));
        EXPECT_TRUE(eventually([&] { return log.contains(c.log); })) << c.message;
        // Still just the start event: the message was logged and did not reach the application.
        EXPECT_EQ(seen(conn_, c.stream).size(), 1u) << c.message;
    }
}

}  // namespace
}  // namespace vyx::test
