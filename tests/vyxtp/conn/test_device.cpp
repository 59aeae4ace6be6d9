/*
 * Gives the simulated device a handler that sends back what it receives and sends frames on flood
 * streams at each step. A script function for start, message or request replaces the built-in
 * behaviour, while one for stop runs before the built-in cleanup. The handlers hold references to
 * the counter and script in TestDevice, so both must outlive them.
 */
#include "vyxtp/conn/test_device.h"

#include <set>

namespace vyx::test {
namespace {

class Echo final : public sim::Handler {
public:
    Echo(std::atomic<int>& unanswered, const DeviceScript& script)
        : unanswered_(unanswered), script_(script) {}

private:
    int start_service(vyx_vyxtp_ctx_t& session, int stream, uint32_t service, ByteView request,
                      Buffer& response) override {
        if (script_.start) return script_.start(session, stream, service, request, response);
        // Reached only without a scripted start, so a script that accepts a flood stream gets no
        // frames from step().
        if (service == kFloodService) flooded_.insert(stream);
        return response.assign(request) ? 0 : VYXC_ERR_NO_MEMORY;
    }

    void on_stop(int stream, uint32_t service) override {
        if (script_.stop) script_.stop(stream, service);
        flooded_.erase(stream);
    }

    void on_message(vyx_vyxtp_ctx_t& session, int stream, uint32_t service, ByteView data) override {
        if (script_.message) return script_.message(session, stream, service, data);
        send(session, stream, service, data);
    }

    void on_request(vyx_vyxtp_ctx_t& session, int stream, uint32_t, uint32_t command, uint32_t req_id,
                    ByteView data) override {
        if (script_.request) return script_.request(session, stream, command, req_id, data);
        if (command == kUnansweredCommand) ++unanswered_;
        // A command that is neither of the two gets no answer and is not counted.
        if (command == kEchoCommand) vyx_vyxtp_send_response(session, stream, command, req_id, 0, data);
    }

    void step(vyx_vyxtp_ctx_t& session) override {
        for (int stream : flooded_) send(session, stream, kFloodService, as_bytes("frame"));
    }

    static void send(vyx_vyxtp_ctx_t& session, int stream, uint32_t service, ByteView data) {
        vyx_vyxtp_send_msg(session, {static_cast<uint16_t>(stream), static_cast<uint16_t>(service), data});
    }

    std::atomic<int>& unanswered_;
    const DeviceScript& script_;
    std::set<int> flooded_;
};

}  // namespace

// The device is the last member: the script and counter exist before its factory can use them, and
// are destroyed after it.
TestDevice::TestDevice(DeviceOptions options)
    : script_(std::move(options.script)),
      device_({.encrypt_type = options.encrypt_type,
               .relay_framing = options.relay_framing,
               .logs_in = options.logs_in,
               .info = {.channel_num = 3, .sub_stream_num = 4, .property = ""}},
              [this](int) { return std::make_unique<Echo>(unanswered_, script_); }) {}

}  // namespace vyx::test
