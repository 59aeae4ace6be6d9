// What the device sends to the media modules and the command module, as a connection's session hands
// it on: the messages of a live, playback, download or two-way audio stream, the answers to their starts,
// their ends, and the device's own commands. The kit runs, with every module registered, and one
// connection that no device is behind. The input's first byte picks the service (its value modulo 6:
// live, playback, the second playback, download, two-way audio, commands) and what arrives (the value
// divided by 6, modulo 3: a message, the start's answer, the stream's end; for commands, the request id);
// the second is the stream; the rest is the message, and for commands begins with the command.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "kernel/log.h"
#include "vyx_client.h"
#include "vyxtp/conn/conn.h"
#include "vyxtp/conn/sdk_ctx.h"

using namespace vyx;

namespace {

ConnRef* g_conn = nullptr;

unsigned touch(const void* data, size_t size) {
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += static_cast<const uint8_t*>(data)[i];
    return sum;
}

void VYXC_CALL on_event(int, int, int, int, const void*) {}

void VYXC_CALL on_frame(int, int, int frame_type, const void* frame) {
    if (frame_type == VYXC_FRAME_VIDEO) {
        const auto& video = *static_cast<const vyxc_stream_video_frame_t*>(frame);
        touch(video.data, video.len);
    } else if (frame_type == VYXC_FRAME_AUDIO) {
        const auto& audio = *static_cast<const vyxc_stream_audio_frame_t*>(frame);
        touch(audio.data, audio.len);
    }
}

void VYXC_CALL on_package(int, int, const vyxc_down_package_t* package) {
    if (package) touch(package->data, package->len);
}

void VYXC_CALL on_chat(int, int, const uint8_t* audio, uint32_t len, uint64_t) {
    touch(audio, len);
}

void VYXC_CALL on_command(int, int, const void* data, int len) {
    if (len < 0) std::abort();
    touch(data, static_cast<size_t>(len));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto dir = std::filesystem::temp_directory_path() / "vyx_fuzz_services";
    std::filesystem::create_directories(dir);
    if (vyxc_init_sdk(dir.c_str(), 0, nullptr, 0, nullptr) != 0) std::abort();
    vyxc_enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
    if (vyxc_stream_init_module(on_event, on_frame) != 0 || vyxc_vod_init_module(on_event, on_frame) != 0 ||
        vyxc_vod2_init_module(on_event, on_frame) != 0 || vyxc_down_init_module(on_event, on_package) != 0 ||
        vyxc_chat_init_module(on_event, on_chat) != 0 || vyxc_cmd_init_module(on_command) != 0) {
        std::abort();
    }
    g_conn = new ConnRef(vyx_conn_alloc());
    if (!*g_conn) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    constexpr std::array<uint32_t, 5> kStreamServices = {kServiceLive, kServiceVod, kServiceVod2,
                                                         kServiceDown, kServiceChat};
    const vyx_sdk_ctx_t& sdk = vyx_sdk_ctx(kKindAdk);
    const int conn = (*g_conn)->id;
    const size_t service = data[0] % 6;
    const int what = data[0] / 6 % 3;
    const int stream = data[1];
    const ByteView message(data + 2, size - 2);
    if (service == 5) {
        if (message.size() < 2) return 0;
        const auto proc = sdk.rpc_services.find(kServiceCmd, &vyx_rpc_service_t::rpc_request_proc);
        if (!proc) std::abort();
        const uint32_t command = static_cast<uint32_t>(message[0]) << 8 | message[1];
        proc(conn, stream, command, static_cast<uint32_t>(what), message.subspan(2));
        return 0;
    }
    const uint32_t id = kStreamServices[service];
    switch (what) {
        case 0:
            if (const auto proc = sdk.stream_services.find(id, &vyx_service_t::data_proc))
                proc(conn, stream, message);
            break;
        case 1:
            if (const auto proc = sdk.stream_services.find(id, &vyx_service_t::start_response_proc))
                proc(conn, stream, 0, message);
            break;
        default:
            if (const auto proc = sdk.stream_services.find(id, &vyx_service_t::stop_proc)) proc(conn, stream);
    }
    return 0;
}
