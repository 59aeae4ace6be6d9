/* viewer: logs in to a camera, prints what the camera says of itself, and records its live video.
 *
 *     viewer [--search PORT] [--plain] HOST PORT USER PASSWORD [SECONDS [FILE]]
 *     viewer [--search PORT] --id EID DIRECTORY_HOST DIRECTORY_PORT USER PASSWORD [SECONDS [FILE]]
 *
 * With --search it first looks for cameras on the local networks, asking them on PORT, and prints each
 * one that answers.
 * The first form reaches the camera at HOST and PORT over TCP; the second asks the cloud whose directory
 * server is DIRECTORY_HOST for the camera with the id EID, which may be anywhere. The login is encrypted
 * unless --plain is given (with --id the camera decides). It records 5 seconds of channel 1 into live.h264
 * unless told otherwise, and writes the video as it comes, from the first key frame on: raw H.264, which
 * video players open as it is. It exits with 1, and says why, when anything goes wrong.
 *
 * It prints each connect event as it comes: the login, a move from the cloud's relay onto a direct path
 * to the camera, which the kit looks for on its own while the video flows, and a disconnection.
 *
 * The kit calls the callbacks below on threads of its own. They only copy and count, and the main thread
 * looks at what they found ten times a second.
 */
#define _POSIX_C_SOURCE 200809L /* for nanosleep */

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
static void sleep_ms(int ms) {
    Sleep(ms);
}
#else
#include <time.h>
static void sleep_ms(int ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}
#endif

#include "vyx_client.h"

enum { PENDING = 1 }; /* the kit's codes are 0 or negative */

static atomic_int g_login = PENDING;  /* the connect event's code */
static atomic_int g_start = PENDING;  /* the live stream's start result */
static atomic_int g_stopped = 0;      /* the live stream has ended */
static atomic_int g_disconnected = 0; /* the connection has ended after its login */
static atomic_int g_bad_frame = 0;    /* 1 + the number of the first frame that is not H.264 */
static atomic_int g_ctype = 0;        /* how the connection reaches the camera: VYXC_CTYPE_* bits */
static atomic_long g_frames = 0;
static atomic_long g_bytes = 0;
/* The connect events so far, for the main thread to print. The callbacks of one connection never run at
 * the same time, so each record is written by one thread, and then published by the count. */
enum { MAX_EVENTS = 32 };
static struct { int type, ctype, ec; } g_events[MAX_EVENTS];
static atomic_int g_event_count = 0;
static int g_events_printed = 0; /* the main thread's, as the next one: */
static int g_status_shown = 0;   /* the recording's status line is on the screen, unfinished */
static char g_login_text[128];
static char g_device[512];
static FILE* g_file;
static int g_key_frame_seen;

static void VYXC_CALL on_connect(int conn, int type, int ctype, int ec, const char* em, const char* host,
                                 int dev_arg, const vyxc_dev_info_t* dev) {
    (void)conn, (void)dev_arg;
    atomic_store(&g_ctype, ctype);
    const int count = atomic_load(&g_event_count);
    if (count < MAX_EVENTS) {
        g_events[count].type = type, g_events[count].ctype = ctype, g_events[count].ec = ec;
        atomic_store(&g_event_count, count + 1);
    }
    if (type == VYXC_EVENT_DISCONNECTED) {
        atomic_store(&g_disconnected, 1);
    } else if (type == VYXC_EVENT_CONNECT) {
        snprintf(g_login_text, sizeof g_login_text, "%s", em);
        if (dev) {
            snprintf(g_device, sizeof g_device,
                     "device %s at %s: \"%s\", type %u.%u, %u channel(s) of %u stream(s), \"%s\"", dev->eid,
                     host, dev->name, dev->dev_type, dev->dev_sub_type, dev->channel_num, dev->sub_stream_num,
                     dev->property);
        }
        atomic_store(&g_login, ec); /* last: the texts above are now the main thread's to read */
    }
}

static void VYXC_CALL on_stream_event(int conn, int stream, int event, int ec, const void* info) {
    (void)conn, (void)stream, (void)info;
    if (event == VYXC_SERVICE_EVENT_START) atomic_store(&g_start, ec);
    if (event == VYXC_SERVICE_EVENT_STOP) atomic_store(&g_stopped, 1);
}

static void VYXC_CALL on_stream_data(int conn, int stream, int frame_type, const void* frame) {
    (void)conn, (void)stream;
    if (frame_type != VYXC_FRAME_VIDEO) return; /* metadata, audio and the end are not recorded */
    const vyxc_stream_video_frame_t* video = frame;
    const long number = atomic_fetch_add(&g_frames, 1);
    static const uint8_t start_code[] = {0, 0, 1};
    const int annex_b =
        video->len >= 4 && (memcmp(video->data, start_code, 3) == 0 ||
                            (video->data[0] == 0 && memcmp(video->data + 1, start_code, 3) == 0));
    if (!annex_b && atomic_load(&g_bad_frame) == 0) atomic_store(&g_bad_frame, (int)number + 1);
    g_key_frame_seen = g_key_frame_seen || video->type == VYXC_VIDEO_KEY_FRAME;
    if (!g_key_frame_seen) return; /* a decoder needs a key frame to begin with */
    fwrite(video->data, 1, video->len, g_file);
    atomic_fetch_add(&g_bytes, (long)video->len);
}

static const char* path_of(int ctype) {
    if (ctype & VYXC_CTYPE_TCP) return ctype & VYXC_CTYPE_RELAYED ? "TCP by relay" : "TCP direct";
    return ctype & VYXC_CTYPE_RELAYED ? "reliable UDP by relay" : "reliable UDP direct";
}

/* Each connect event that has come since the last call, on a line of its own. */
static void print_events(void) {
    const int count = atomic_load(&g_event_count);
    for (; g_events_printed < count; ++g_events_printed) {
        const int type = g_events[g_events_printed].type, ec = g_events[g_events_printed].ec;
        const char* path = path_of(g_events[g_events_printed].ctype);
        if (g_status_shown) printf("\n");
        g_status_shown = 0;
        if (type == VYXC_EVENT_CONNECT && ec == 0) {
            printf("connect event: logged in, over %s\n", path);
        } else if (type == VYXC_EVENT_CONNECT) {
            printf("connect event: the login failed (%d)\n", ec);
        } else if (type == VYXC_EVENT_DIRECT_PATH) {
            printf("connect event: moved from the relay onto a direct path, over %s\n", path);
        } else if (type == VYXC_EVENT_DISCONNECTED) {
            printf("connect event: disconnected (%d)\n", ec);
        } else {
            printf("connect event: type %d, code %d, over %s\n", type, ec, path);
        }
    }
    fflush(stdout);
}

/* Waits up to `ms` for *flag to leave PENDING, and gives what it holds then. */
static int wait_for(atomic_int* flag, int ms) {
    for (; ms > 0 && atomic_load(flag) == PENDING; ms -= 10) sleep_ms(10);
    return atomic_load(flag);
}

static int record(int conn, int seconds, const char* path) {
    const int stream = vyxc_stream_open(conn, 1, 1, 0, 0);
    if (stream < 0) return fprintf(stderr, "viewer: cannot open the live stream (%d)\n", stream), 1;
    const int ec = wait_for(&g_start, 10000);
    if (ec != 0) return fprintf(stderr, "viewer: the camera refused the live stream (%d)\n", ec), 1;

    for (int tenth = 1; tenth <= seconds * 10 && !g_stopped && !g_disconnected; ++tenth) {
        sleep_ms(100);
        print_events();
        const long kbit_s = atomic_load(&g_bytes) * 8 / 1000 * 10 / tenth;
        printf("\rrecording %s: %ld frames, %ld kbit/s, over %s ", path, atomic_load(&g_frames), kbit_s,
               path_of(atomic_load(&g_ctype)));
        fflush(stdout);
        g_status_shown = 1;
    }
    printf("\n");
    g_status_shown = 0;
    print_events();
    const int ended_early = g_stopped || g_disconnected;
    vyxc_stream_close(conn, stream);
    for (int ms = 0; ms < 5000 && !g_stopped && !g_disconnected; ms += 10) sleep_ms(10);

    if (ended_early) return fprintf(stderr, "viewer: the camera ended the stream\n"), 1;
    if (g_bad_frame) return fprintf(stderr, "viewer: frame %d is not H.264 in Annex B\n", g_bad_frame - 1), 1;
    if (atomic_load(&g_bytes) == 0) return fprintf(stderr, "viewer: no key frame arrived\n"), 1;
    printf("saved %ld bytes of H.264 to %s\n", atomic_load(&g_bytes), path);
    return 0;
}

/* Runs on the kit's thread while the search lasts. */
static atomic_int g_search_over;

static void VYXC_CALL on_search(int event, const vyxc_search_dev_info_t* dev) {
    if (event == VYXC_SEARCH_EVENT_END) {
        atomic_store(&g_search_over, 1);
        return;
    }
    printf("found %s \"%s\" at %s, type %u, %u channel(s), port %u\n", dev->eid, dev->name, dev->ip,
           (unsigned)dev->dev_type, (unsigned)dev->channel_num, (unsigned)dev->trans_port);
    fflush(stdout);
}

/* A broadcast to every IPv4 network of this machine, for a second. */
static int search(int device_port) {
    int result = vyxc_start_search_device_service(0, device_port, NULL, on_search);
    if (result == 0) result = vyxc_search_device(0, 1000);
    for (int ms = 0; result == 0 && ms < 5000 && !atomic_load(&g_search_over); ms += 10) sleep_ms(10);
    vyxc_stop_search_device_service();
    if (result != 0) fprintf(stderr, "viewer: cannot search the local networks (%d)\n", result);
    return result;
}

int main(int argc, char** argv) {
    int search_port = 0;
    if (argc > 2 && strcmp(argv[1], "--search") == 0) {
        search_port = atoi(argv[2]);
        argv += 2, argc -= 2;
        if (search_port < 1 || search_port > 65535)
            return fprintf(stderr, "viewer: --search takes a port from 1 to 65535\n"), 2;
    }
    const int plain = argc > 1 && strcmp(argv[1], "--plain") == 0;
    argv += plain, argc -= plain;
    /* With --id, HOST and PORT are those of the cloud's directory server, and the cloud finds EID. */
    const char* eid = NULL;
    if (argc > 2 && strcmp(argv[1], "--id") == 0) {
        eid = argv[2];
        argv += 2, argc -= 2;
    }
    if (argc < 5 || argc > 7) {
        fprintf(stderr,
                "Usage: viewer [--search PORT] [--plain] HOST PORT USER PASSWORD [SECONDS [FILE]]\n"
                "       viewer [--search PORT] [--plain] --id EID DIRECTORY_HOST DIRECTORY_PORT USER "
                "PASSWORD [SECONDS [FILE]]\n");
        return 2;
    }
    const int seconds = argc > 5 ? atoi(argv[5]) : 5;
    const char* path = argc > 6 ? argv[6] : "live.h264";
    if (seconds < 1) return fprintf(stderr, "viewer: SECONDS is a whole number from 1\n"), 2;
    if (!(g_file = fopen(path, "wb"))) return fprintf(stderr, "viewer: cannot write %s\n", path), 1;

    if (eid) {
        const char* hosts[] = {argv[1]};
        const vyxc_kvr_info_t directory = {hosts, 1, (uint32_t)atoi(argv[2])};
        if (vyxc_set_client_kvr(&directory, VYXC_TRANS_UDP) != 0)
            return fprintf(stderr, "viewer: %s:%s is no directory server\n", argv[1], argv[2]), 2;
    }
    int result = vyxc_init_sdk(".", 0, "viewer", 1, "");
    if (result != 0) return fprintf(stderr, "viewer: the kit does not start (%d)\n", result), 1;
    vyxc_enable_log(VYXC_LOG_NONE, NULL, VYXC_LOG_NONE); /* the viewer says what went wrong */
    vyxc_register_callbacks(on_connect);
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    vyxc_stream_init_module(on_stream_event, on_stream_data);
    if (search_port && search(search_port) != 0) {
        vyxc_release_sdk();
        return 1;
    }

    const int encrypt = plain ? VYXC_ENCRYPT_OFF : VYXC_ENCRYPT_ON;
    int conn;
    if (eid) {
        /* The directory names the servers that find the device: wait for its first answer. */
        for (int ms = 0; ms < 10000 && !vyxc_get_region_name(); ms += 10) sleep_ms(10);
        conn = vyxc_connect_by_quelbrix(eid, argv[3], argv[4], 0, 0);
    } else {
        conn = vyxc_connect_by_hostname(argv[1], atoi(argv[2]), argv[3], argv[4], VYXC_PROTO_TCP, encrypt, 0);
    }
    if (conn < 0) {
        fprintf(stderr, "viewer: cannot connect (%d)\n", conn);
        result = 1;
    } else if ((result = wait_for(&g_login, 15000)) != 0) {
        fprintf(stderr, "viewer: the login failed: %s (%d)\n", result == PENDING ? "no answer" : g_login_text,
                result);
        result = 1;
    } else {
        print_events();
        printf("logged in to %s\n", g_device);
        result = record(conn, seconds, path);
    }

    if (conn >= 0) vyxc_close_conn(conn);
    vyxc_stream_release_module();
    vyxc_release_sdk();
    fclose(g_file);
    return result;
}
