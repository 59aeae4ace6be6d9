// The media modules: live stream, playback, download and two-way audio.

#include "client/api/guarded.h"
#include "client/services/chat.h"
#include "client/services/down.h"
#include "client/services/live.h"
#include "client/services/vod.h"

using namespace vyx;

namespace {

// What the log shows of a date-time argument, which may be null.
vyx_date_time_t shown(const vyx_date_time_t* time) {
    return time ? *time : vyx_date_time_t{};
}

}  // namespace

// ---- Live stream ----

int VYXC_CALL vyxc_stream_init_module(vyxc_service_event_proc_t event_proc,
                                      vyxc_stream_data_proc_t data_proc) {
    return guarded([&] {
        VYX_INFO("vyxc_stream_init_module(%p,%p)", reinterpret_cast<void*>(event_proc),
                 reinterpret_cast<void*>(data_proc));
        return live_client().init(event_proc, data_proc);
    });
}

void VYXC_CALL vyxc_stream_release_module() {
    guarded([&] {
        VYX_INFO("vyxc_stream_release_module()");
        live_client().release();
    });
}

int VYXC_CALL vyxc_stream_open(int conn, int channel, int sub_stream, int only_key_frame, int ie_enable) {
    return guarded([&] {
        VYX_INFO("vyxc_stream_open(%d,%d,%d,%d)", conn, channel, sub_stream, only_key_frame);
        return live_client().open(conn, channel, sub_stream, only_key_frame, ie_enable);
    });
}

void VYXC_CALL vyxc_stream_close(int conn, int stream) {
    guarded([&] {
        VYX_INFO("vyxc_stream_close(%d,%d)", conn, stream);
        live_client().close(conn, stream);
    });
}

int VYXC_CALL vyxc_stream_insert_keyframe(int conn, int stream) {
    return guarded([&] {
        VYX_INFO("vyxc_stream_insert_keyframe(%d,%d)", conn, stream);
        return live_client().insert_keyframe(conn, stream);
    });
}

int VYXC_CALL vyxc_stream_set_mode(int conn, int stream, int only_key_frame) {
    return guarded([&] {
        VYX_INFO("vyxc_stream_set_mode(%d,%d,%d)", conn, stream, only_key_frame);
        return live_client().set_mode(conn, stream, only_key_frame);
    });
}

// ---- Playback of a recorded file ----

int VYXC_CALL vyxc_vod_init_module(vyxc_service_event_proc_t event_proc, vyxc_stream_data_proc_t data_proc) {
    return guarded([&] {
        VYX_INFO("vyxc_vod_init_module(%p,%p)", reinterpret_cast<void*>(event_proc),
                 reinterpret_cast<void*>(data_proc));
        return vod_client().init(event_proc, data_proc);
    });
}

void VYXC_CALL vyxc_vod_release_module() {
    guarded([&] {
        VYX_INFO("vyxc_vod_release_module()");
        vod_client().release();
    });
}

int VYXC_CALL vyxc_vod_open(int conn, const char* path, uint32_t start_pos) {
    return guarded([&] {
        VYX_INFO("vyxc_vod_open(%d,%s,%d)", conn, path, static_cast<int>(start_pos));
        return vod_client().open(conn, path, start_pos);
    });
}

void VYXC_CALL vyxc_vod_close(int conn, int stream) {
    guarded([&] {
        VYX_INFO("vyxc_vod_close(%d,%d)", conn, stream);
        vod_client().close(conn, stream);
    });
}

int VYXC_CALL vyxc_vod_set_speed(int conn, int stream, int speed) {
    return guarded([&] {
        VYX_INFO("vyxc_vod_set_speed(%d,%d,%d)", conn, stream, speed);
        return vod_client().set_speed(conn, stream, speed);
    });
}

int VYXC_CALL vyxc_vod_skip_to(int conn, int stream, uint32_t pos) {
    return guarded([&] {
        VYX_INFO("vyxc_vod_skip_to(%d,%d,%d)", conn, stream, static_cast<int>(pos));
        return vod_client().skip_to(conn, stream, pos);
    });
}

// ---- Playback of a channel from a point in time ----

int VYXC_CALL vyxc_vod2_init_module(vyxc_service_event_proc_t event_proc, vyxc_stream_data_proc_t data_proc) {
    return guarded([&] {
        VYX_INFO("vyxc_vod2_init_module(%p,%p)", reinterpret_cast<void*>(event_proc),
                 reinterpret_cast<void*>(data_proc));
        return vod2_client().init(event_proc, data_proc);
    });
}

void VYXC_CALL vyxc_vod2_release_module() {
    guarded([&] {
        VYX_INFO("vyxc_vod2_release_module()");
        vod2_client().release();
    });
}

int VYXC_CALL vyxc_vod2_open(int conn, int channel, const vyx_date_time_t* start) {
    return guarded([&] {
        const vyx_date_time_t t = shown(start);
        VYX_INFO("vyxc_vod2_open(%d,%d,{%d-%d-%d,%d:%d:%d.%d})", conn, channel, t.year, t.month, t.day,
                 t.hour, t.minute, t.second, t.millisecond);
        return vod2_client().open(conn, channel, start);
    });
}

void VYXC_CALL vyxc_vod2_close(int conn, int stream) {
    guarded([&] {
        VYX_INFO("vyxc_vod2_close(%d,%d)", conn, stream);
        vod2_client().close(conn, stream);
    });
}

int VYXC_CALL vyxc_vod2_set_speed(int conn, int stream, int speed) {
    return guarded([&] {
        VYX_INFO("vyxc_vod2_set_speed(%d,%d,%d)", conn, stream, speed);
        return vod2_client().set_speed(conn, stream, speed);
    });
}

int VYXC_CALL vyxc_vod2_skip_to(int conn, int stream, const vyx_date_time_t* pos) {
    return guarded([&] {
        const vyx_date_time_t t = shown(pos);
        VYX_INFO("vyxc_vod2_skip_to(%d,%d,{%d-%d-%d,%d:%d:%d.%d})", conn, stream, t.year, t.month, t.day,
                 t.hour, t.minute, t.second, t.millisecond);
        return vod2_client().skip_to(conn, stream, pos);
    });
}

// ---- Download ----

int VYXC_CALL vyxc_down_init_module(vyxc_service_event_proc_t event_proc, vyxc_down_data_proc_t data_proc) {
    return guarded([&] {
        VYX_INFO("vyxc_down_init_module(%p,%p)", reinterpret_cast<void*>(event_proc),
                 reinterpret_cast<void*>(data_proc));
        return down_client().init(event_proc, data_proc);
    });
}

void VYXC_CALL vyxc_down_release_module() {
    guarded([&] {
        VYX_INFO("vyxc_down_release_module()");
        down_client().release();
    });
}

int VYXC_CALL vyxc_down_open(int conn, const char* path, int start_pos) {
    return guarded([&] {
        VYX_INFO("vyxc_down_open(%d,%s,%d)", conn, path, start_pos);
        return down_client().open(conn, path, start_pos);
    });
}

void VYXC_CALL vyxc_down_close(int conn, int stream) {
    guarded([&] {
        VYX_INFO("vyxc_down_close(%d,%d)", conn, stream);
        down_client().close(conn, stream);
    });
}

// ---- Two-way audio ----

int VYXC_CALL vyxc_chat_init_module(vyxc_service_event_proc_t event_proc, vyxc_chat_data_proc_t data_proc) {
    return guarded([&] {
        VYX_INFO("vyxc_chat_init_module(%p,%p)", reinterpret_cast<void*>(event_proc),
                 reinterpret_cast<void*>(data_proc));
        return chat_client().init(event_proc, data_proc);
    });
}

void VYXC_CALL vyxc_chat_release_module() {
    guarded([&] {
        VYX_INFO("vyxc_chat_release_module()");
        chat_client().release();
    });
}

int VYXC_CALL vyxc_chat_open(int conn) {
    return guarded([&] {
        VYX_INFO("vyxc_chat_open(%d)", conn);
        return chat_client().open(conn);
    });
}

void VYXC_CALL vyxc_chat_close(int conn, int stream) {
    guarded([&] {
        VYX_INFO("vyxc_chat_close(%d,%d)", conn, stream);
        chat_client().close(conn, stream);
    });
}

// Audio flows many times a second: no line for each frame.
int VYXC_CALL vyxc_chat_write(int conn, int stream, const uint8_t* audio, uint32_t len, uint64_t timestamp) {
    return guarded([&] { return chat_client().write(conn, stream, audio, len, timestamp); });
}
