/* exiting_host PORT tcp|udt on|off main|callback WORK_DIR: a host of the kit, linked against its shared
 * library, that logs in to the camera on 127.0.0.1:PORT, opens its live video and, once frames flow,
 * calls exit(0) without releasing the kit: from its main thread, or from inside the kit's frame
 * callback. Whatever the kit's threads are doing then, the process must end as the host asked, with
 * status 0. Anything else comes from the kit: 3 when the camera was not reached, or a crash or a hang.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vyx_client.h"

enum { PENDING = 1, FRAMES_BEFORE_EXIT = 50 };

static atomic_int g_login = PENDING;
static atomic_int g_frames = 0;
static int g_exit_in_callback = 0;

static void sleep_ms(int ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

static void VYXC_CALL on_connect(int conn, int type, int ctype, int ec, const char* em, const char* host,
                                 int arg, const vyxc_dev_info_t* dev) {
    (void)conn, (void)ctype, (void)em, (void)host, (void)arg, (void)dev;
    if (type == VYXC_EVENT_CONNECT) atomic_store(&g_login, ec);
}

static void VYXC_CALL on_stream_event(int conn, int stream, int event, int ec, const void* info) {
    (void)conn, (void)stream, (void)event, (void)ec, (void)info;
}

static void VYXC_CALL on_frame(int conn, int stream, int frame_type, const void* frame) {
    (void)conn, (void)stream, (void)frame;
    if (frame_type != VYXC_FRAME_VIDEO) return;
    if (atomic_fetch_add(&g_frames, 1) + 1 == FRAMES_BEFORE_EXIT && g_exit_in_callback) exit(0);
}

/* Waits up to 20 s for `counter` to leave `from` or reach `at_least`. */
static int wait_for(atomic_int* counter, int from, int at_least) {
    for (int i = 0; i < 2000; ++i) {
        const int now = atomic_load(counter);
        if (at_least ? now >= at_least : now != from) return 1;
        sleep_ms(10);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const int port = atoi(argv[1]);
    const int proto = strcmp(argv[2], "udt") == 0 ? VYXC_PROTO_UDT : VYXC_PROTO_TCP;
    const int encrypt = strcmp(argv[3], "on") == 0 ? VYXC_ENCRYPT_ON : VYXC_ENCRYPT_OFF;
    g_exit_in_callback = strcmp(argv[4], "callback") == 0;

    if (vyxc_init_sdk(argv[5], 0, "exiting host", 1, "") != 0) return 3;
    vyxc_enable_log(VYXC_LOG_NONE, NULL, VYXC_LOG_NONE);
    vyxc_register_callbacks(on_connect);
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    if (vyxc_stream_init_module(on_stream_event, on_frame) != 0) return 3;
    const int conn = vyxc_connect_by_hostname("127.0.0.1", port, "admin", "secret", proto, encrypt, 0);
    if (conn < 0 || !wait_for(&g_login, PENDING, 0) || atomic_load(&g_login) != 0) return 3;
    if (vyxc_stream_open(conn, 1, 1, 0, 0) <= 0) return 3;
    if (!wait_for(&g_frames, 0, FRAMES_BEFORE_EXIT)) return 3;
    if (g_exit_in_callback) {
        for (;;) sleep_ms(1000); /* the callback ends the process */
    }
    exit(0);
}
