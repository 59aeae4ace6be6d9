/* first_frames HOST PORT USER PASSWORD: logs in over TCP, counts 3 s of live video, and stops. */
#define _POSIX_C_SOURCE 200809L /* for nanosleep */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <vyx_client.h>
#ifdef _WIN32
#include <windows.h>
#define sleep_100ms() Sleep(100)
#else
#include <time.h>
#define sleep_100ms() nanosleep(&(struct timespec){0, 100000000L}, NULL)
#endif

static atomic_int g_login = 1; /* the kit's codes are 0 or negative */
static atomic_long g_frames;

/* The kit calls these on its own threads; one connection's callbacks never overlap. */
static void VYXC_CALL on_connect(int conn, int type, int ctype, int ec, const char* em, const char* host,
                                 int dev_arg, const vyxc_dev_info_t* dev) {
    (void)conn, (void)ctype, (void)em, (void)host, (void)dev_arg, (void)dev;
    if (type == VYXC_EVENT_CONNECT) atomic_store(&g_login, ec);
}

static void VYXC_CALL on_frame(int conn, int stream, int frame_type, const void* frame) {
    (void)conn, (void)stream, (void)frame;
    if (frame_type == VYXC_FRAME_VIDEO) atomic_fetch_add(&g_frames, 1);
}

int main(int argc, char** argv) {
    if (argc != 5) return fputs("usage: first_frames HOST PORT USER PASSWORD\n", stderr), 2;
    if (vyxc_init_sdk(".", 0, "first_frames", 1, "") != 0) return 1;
    vyxc_enable_log(VYXC_LOG_NONE, NULL, VYXC_LOG_NONE); /* else every level goes to standard output */
    vyxc_register_callbacks(on_connect);
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    vyxc_stream_init_module(NULL, on_frame);

    const int conn = vyxc_connect_by_hostname(argv[1], atoi(argv[2]), argv[3], argv[4], VYXC_PROTO_TCP,
                                              VYXC_ENCRYPT_ON, 0);
    for (int i = 0; i < 100 && atomic_load(&g_login) == 1; ++i) sleep_100ms();
    const int login = atomic_load(&g_login);
    if (conn >= 0 && login == 0 && vyxc_stream_open(conn, 1, 1, 0, 0) > 0) {
        for (int i = 0; i < 30; ++i) sleep_100ms();
        printf("%ld video frames in 3 s\n", atomic_load(&g_frames));
    } else {
        fprintf(stderr, "no login: %d\n", conn < 0 ? conn : login);
    }
    if (conn >= 0) vyxc_close_conn(conn); /* also closes the stream */
    vyxc_release_sdk();
    return login == 0 ? 0 : 1;
}
