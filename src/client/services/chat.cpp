#include "client/services/chat.h"

#include <limits>

#include "client/services/media_client.h"
#include "kernel/owned.h"

namespace vyx {
namespace {

constexpr MediaTexts kTexts{
    .start_unreadable = "read chat start response failed, conn=%d",
    .start_refused = "chat start failed, ret=%d, conn=%d",
    .start_event = "chat service start event callback, conn=%d, stream=%d, ec=%d",
    .start_event_returned = "chat service start event callback return success, conn=%d, stream=%d, ec=%d",
    .stop_event = "chat event proc, conn=%d, stream=%d",
    .stop_event_returned = "chat event proc, conn=%d, stream=%d",
};

constexpr PayloadFrameTexts kFrameTexts{
    .parse_failed = "parse chat frame failed, ret=%d, conn=%d, stream=%d, data_len=%d",
    .cut_short = "chat data length failed, conn=%d, stream=%d, data_len=%d, header_len=%d, audio_data_len=%d",
};

void on_start_result(int conn, int stream, int ec, ByteView response);
void on_stop(int conn, int stream);
void on_message(int conn, int stream, ByteView message);

constexpr vyx_service_t kRecord{kServiceChat, nullptr, on_start_result, on_stop, on_message};

using Module = MediaModule<vyxc_chat_data_proc_t, kRecord>;

Module& chat() {
    return immortal<Module>();
}

void on_start_result(int conn, int stream, int ec, ByteView response) {
    const auto visit = chat().visit();
    if (!visit) return;
    const auto answer = read_start_answer<VyxVyxtpChatStartResponse>(kTexts, conn, stream, ec, response);
    vyxc_chat_audio_param_t audio{};
    if (answer.ec == 0) {
        const VyxVyxtpChatStartResponse& device = *answer.response;
        audio = {device.audio_codec, device.audio_channels, device.audio_sample_rate,
                 device.audio_sample_bits};
    }
    report_start(kTexts, visit.event, conn, stream, answer.ec, &audio);
}

void on_stop(int conn, int stream) {
    const auto visit = chat().visit();
    if (!visit) return;
    visit.data(conn, stream, nullptr, 0, 0);
    report_stop(kTexts, visit.event, conn, stream, nullptr);
}

void on_message(int conn_id, int stream, ByteView message) {
    const auto visit = chat().visit();
    if (!visit) return;
    const auto frame = read_payload_frame<VyxVyxtpChatFrame>(kFrameTexts, conn_id, stream, message);
    if (!frame) return;
    const VyxVyxtpChatFrame& header = *frame->header;
    visit.data(conn_id, stream, frame->payload.data(), header.playload, header.timestamp);
}

}  // namespace

int ChatClient::init(vyxc_service_event_proc_t event, vyxc_chat_data_proc_t data) {
    return chat().init(event, data);
}

void ChatClient::release() noexcept {
    chat().release();
}

int ChatClient::open(int conn) {
    auto request = make_message<VyxVyxtpChatStartRequest>();
    VYX_SET(request, reserved, 0);
    return open_media_stream(conn, kServiceChat, request, [&](MediaStep step, int ec) {
        switch (step) {
            case MediaStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d", conn);
                break;
            case MediaStep::kUnencodable:
                VYX_ERROR("write chat start request failed, conn=%d", conn);
                break;
            case MediaStep::kSendFailed:
                VYX_ERROR("open chat failed, ret=%d, conn=%d", ec, conn);
                break;
        }
    });
}

void ChatClient::close(int conn, int stream) noexcept {
    vyxc_close_conn_stream(conn, stream);
}

int ChatClient::write(int conn_id, int stream, const uint8_t* audio, uint32_t len, uint64_t timestamp) {
    if (!audio && len > 0) return VYXC_ERR_INVALID_PARAM;
    int ec = 0;
    const ConnRef conn = media_conn(conn_id, ec);
    if (!conn) {
        if (ec == VYXC_ERR_INVALID_HANDLE) VYX_ERROR("invalid conn id, conn=%d, stream=%d", conn_id, stream);
        return ec;
    }
    // A message names its stream in 16 bits; a larger id must not wrap onto another stream.
    if (stream < 0 || stream > std::numeric_limits<uint16_t>::max()) return VYXC_ERR_INVALID_PARAM;
    auto frame = make_message<VyxVyxtpChatFrame>();
    VYX_SET(frame, playload, len);
    VYX_SET(frame, timestamp, timestamp);
    Buffer packed;
    if (vyxtp_pack_chat_frame(frame, ByteView(audio, len), packed) < 0) {
        VYX_ERROR("write chat frame failed, conn=%d, stream=%d", conn_id, stream);
        return VYXC_ERR_SERIALIZE;
    }
    ec = vyx_conn_send_msg(*conn, {static_cast<uint16_t>(stream), kServiceChat, packed});
    if (ec != 0) VYX_ERROR("send chat frame failed, ret=%d, conn=%d, stream=%d", ec, conn_id, stream);
    return ec;
}

ChatClient& chat_client() {
    static ChatClient client;
    return client;
}

}  // namespace vyx
