// Sessions with a scripted device, and an application that notes every module callback as a text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/log.h"
#include "support/support.h"
#include "vyxtp/conn/conn_fixture.h"

namespace vyx::test {

// What the device hears, and how it answers a stream's start. Its texts:
//   "start <stream> <service> <request hex>", "message <stream> <hex>", "stop <stream>",
//   "notify <stream> <command> <hex>", "request <command> <hex>"
class ScriptedDevice {
public:
    ScriptedDevice();

    const TestDevice& device() const { return device_; }
    std::vector<std::string> heard();
    void forget_heard();
    [[nodiscard]] bool wait_for(const std::string& what);

    // The answer to each later start: the session's code, and the data of an accepted one.
    void answer_starts(int ec, std::string_view response_hex);
    // Sends the bytes to the application, as the device's end of the stream.
    void send(int stream, uint32_t service, ByteView bytes);
    void notify(int stream, uint32_t command, std::string_view data);
    // The answer to each later request of `command`; without one, requests go unanswered. The echo
    // command is answered with nothing.
    void answer(uint32_t command, int ec, std::string_view result_hex);
    // Answers the last request of `command` that was heard.
    void answer_last(uint32_t command, int ec, std::string_view result_hex);

private:
    DeviceScript script();
    void hear(std::string what);

    std::mutex lock_;
    std::vector<std::string> heard_;
    int start_ec_ = 0;
    Bytes start_response_ = hex("0800");
    std::map<uint32_t, std::pair<int, Bytes>> answers_;
    std::map<uint32_t, std::pair<int, uint32_t>> last_requests_;  // stream and req_id, by command
    TestDevice device_;
};

// Each test runs over TCP and over reliable UDP.
class ServicesTest : public ConnTest, public ::testing::WithParamInterface<Transport> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers the five media modules with the noting callbacks below.
    static void init_media();

    // "event <event> <ec> <info>": info is the text in quotes, "null", or for two-way audio
    // "codec/channels/rate/bits". Frames: "meta <nine numbers> <user hex>", "video <type> <ts> <hex>",
    // "audio <ts> <hex>", "stopped"; "package <id> <size> <pos> <hex>", "package null"; "chat <ts> <hex>",
    // "chat stopped".
    static void note_event(int conn, int stream, int event, int ec, const void* info);
    static void note_chat_event(int conn, int stream, int event, int ec, const void* info);
    static void note_frame(int conn, int stream, int frame_type, const void* frame);
    static void note_package(int conn, int stream, const vyxc_down_package_t* package);
    static void note_chat(int conn, int stream, const uint8_t* audio, uint32_t len, uint64_t timestamp);

    // As on_call, but at any time.
    void set_hook(std::function<void(const Call&)> hook);

    // The device, which lives from SetUp to TearDown.
    std::optional<ScriptedDevice> device_;

    // The stream's callbacks so far.
    std::vector<std::string> seen(int conn, int stream);
    [[nodiscard]] bool wait_for_stream(int conn, int stream, const std::string& what);

private:
    std::mutex hook_lock_;
    std::shared_ptr<const std::function<void(const Call&)>> hook_;
};

}  // namespace vyx::test
