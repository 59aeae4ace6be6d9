/* tour: one Windows program that takes the DLL through everything an application does with it, against
 * the simulated camera and its cloud, through the public header and the DLL's import library alone.
 *
 *     tour --clip FILE --camera HOST:PORT --kvr HOST:PORT --eid ID --lan-port N --work DIR
 *          [--user NAME] [--password WORD]
 *
 * The camera at HOST:PORT (vyxsim --cloud) logs in with NAME and WORD, encrypted, and is also the device
 * ID of the cloud whose directory server is at --kvr; it answers the LAN search on port N and sends FILE
 * as its video. DIR is made for the kit's files and its log.
 *
 * In order: the device-id codec; the start of the kit, with its log in a daily file and, through the
 * UDP log service, in a callback; the LAN search and scan; an encrypted login over TCP and one over
 * reliable UDP, each with live video, both playbacks, a download and two-way audio at once; the
 * commands; a connection by id that starts on the relay and moves onto a direct path while its video
 * flows; the release, which leaves the directory cache and the connection statistics in DIR; a second
 * start of the kit, whose directory servers are now unreachable, that finds the camera by id through
 * the cache and uploads the statistics; and the end of the program with the kit still running, a
 * connection open and video flowing. Every byte of video, download and audio is checked against what
 * the camera sends.
 *
 * One line per step, "tour: pass: ..." or "tour: FAIL: ...", then "tour: N passed, N failed". The exit
 * status is 0 only when every step passed; 2 for a wrong command line. A step that later steps need ends
 * the tour when it fails.
 *
 * Callbacks run on the kit's threads: they record under one lock, and the main thread watches.
 */
/* Winsock first: windows.h would bring in its older version otherwise. */
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyx_client.h"

enum { PENDING = 1 }; /* the kit's codes are 0 or negative */

/* What the simulated camera holds and does (the simulator's own constants). */
static const char* const kRecordingPath = "/rec/1/clip.h264";
static const vyx_date_time_t kRecordingStart = {2023, 11, 14, 22, 13, 20, 0};
enum { kDownloadStart = 100, kLogServPort = 16413 };

static unsigned char* g_clip;
static size_t g_clip_size;

static CRITICAL_SECTION g_lock;

/* ---- The steps and the verdict ---- */

static int g_passed, g_failed;

static long long now_ms(void) {
    return (long long)GetTickCount64();
}

static void say(const char* verdict, const char* step, const char* format, va_list details) {
    printf("tour: %s: %s: ", verdict, step);
    vprintf(format, details);
    printf("\n");
    fflush(stdout);
}

/* Counts and prints one step; gives `ok`. */
static int step(int ok, const char* name, const char* format, ...) {
    va_list details;
    va_start(details, format);
    say(ok ? "pass" : "FAIL", name, format, details);
    va_end(details);
    ok ? ++g_passed : ++g_failed;
    return ok;
}

static int finish(void) {
    printf("tour: %d passed, %d failed\n", g_passed, g_failed);
    fflush(stdout);
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}

/* ---- Connections ---- */

enum { MAX_CONNS = 8 };

struct Conn {
    int used;
    int id;            /* 0 is an id too */
    int login;         /* the connect event's code, PENDING before it */
    int ctype;         /* of the last connect event */
    int direct_events; /* VYXC_EVENT_DIRECT_PATH */
    int disconnected;
    char eid[32]; /* as the device described itself at the login */
};

static struct Conn g_conns[MAX_CONNS];

/* Under the lock. */
static struct Conn* conn_of(int id) {
    for (int i = 0; i < MAX_CONNS; ++i) {
        if (g_conns[i].used && g_conns[i].id == id) return &g_conns[i];
    }
    return NULL;
}

static struct Conn* free_conn(void) {
    for (int i = 0; i < MAX_CONNS; ++i) {
        if (!g_conns[i].used) return &g_conns[i];
    }
    return NULL;
}

static void VYXC_CALL on_connect(int conn, int type, int ctype, int ec, const char* em, const char* host,
                                 int dev_arg, const vyxc_dev_info_t* dev) {
    (void)em, (void)host, (void)dev_arg;
    EnterCriticalSection(&g_lock);
    struct Conn* record = conn_of(conn);
    if (record) {
        record->ctype = ctype;
        if (type == VYXC_EVENT_CONNECT) {
            if (dev && dev->eid) snprintf(record->eid, sizeof record->eid, "%s", dev->eid);
            record->login = ec;
        }
        if (type == VYXC_EVENT_DIRECT_PATH) ++record->direct_events;
        if (type == VYXC_EVENT_DISCONNECTED) record->disconnected = 1;
    }
    LeaveCriticalSection(&g_lock);
}

static struct Conn snapshot_conn(int id) {
    EnterCriticalSection(&g_lock);
    const struct Conn* record = conn_of(id);
    struct Conn copy = record ? *record : (struct Conn){.id = id, .login = PENDING};
    LeaveCriticalSection(&g_lock);
    return copy;
}

/* The slot is taken before the connect, under the lock that the callback takes, so that no event is
 * missed: the id is known only once the call returns, which may be after its first event. */
static int connect_recorded(int (*connect)(const void* how), const void* how) {
    EnterCriticalSection(&g_lock);
    struct Conn* record = free_conn();
    const int id = record ? connect(how) : VYXC_ERR_ALLOC_CONTEXT;
    if (record && id >= 0) *record = (struct Conn){.used = 1, .id = id, .login = PENDING, .ctype = -1};
    LeaveCriticalSection(&g_lock);
    return id;
}

static void forget_conn(int id) {
    EnterCriticalSection(&g_lock);
    struct Conn* record = conn_of(id);
    if (record) record->used = 0;
    LeaveCriticalSection(&g_lock);
}

static const char* path_name(int ctype) {
    if (ctype < 0) return "no path";
    if (ctype & VYXC_CTYPE_TCP) return ctype & VYXC_CTYPE_RELAYED ? "TCP by relay" : "TCP direct";
    return ctype & VYXC_CTYPE_RELAYED ? "reliable UDP by relay" : "reliable UDP direct";
}

/* Waits up to `ms` for the login's event, and gives its code. */
static int wait_for_login(int id, int ms) {
    const long long end = now_ms() + ms;
    while (snapshot_conn(id).login == PENDING && now_ms() < end) Sleep(20);
    return snapshot_conn(id).login;
}

/* ---- Streams ---- */

enum Kind { LIVE, VOD, VOD2, DOWN, CHAT, KINDS };
static const char* const kKindNames[KINDS] = {"live", "vod", "vod2", "down", "chat"};

enum { MAX_STREAMS = 16 };

struct Stream {
    int conn, id;
    enum Kind kind;
    int start;   /* the start event's code, PENDING before it */
    int stopped; /* a stop event, or the end of the data */
    long frames;
    long long bytes;       /* of video, download or audio, each checked */
    long long mismatch_at; /* the offset of the first byte that was not the expected one; -1: none */
    uint32_t audio_param[4];
    uint64_t last_timestamp;
};

static struct Stream g_streams[MAX_STREAMS];

/* Under the lock. */
static struct Stream* stream_of(int conn, int id) {
    for (int i = 0; i < MAX_STREAMS; ++i) {
        if (g_streams[i].id == id && g_streams[i].conn == conn) return &g_streams[i];
    }
    return NULL;
}

/* The talk frame that two-way audio sends, and so expects back. */
static uint8_t g_talk[320];

/* The expected byte at `offset` of a stream of this kind. */
static int expected(enum Kind kind, long long offset) {
    switch (kind) {
        case LIVE: /* the clip, looped */
            return g_clip[(size_t)(offset % (long long)g_clip_size)];
        case VOD:
        case VOD2: /* the clip, once */
            return offset < (long long)g_clip_size ? g_clip[offset] : -1;
        case DOWN: /* the recording's file from the asked offset */
            return offset + kDownloadStart < (long long)g_clip_size ? g_clip[offset + kDownloadStart] : -1;
        case CHAT: /* what it was sent, back */
            return g_talk[offset % (long long)sizeof g_talk];
        default:
            return -1;
    }
}

/* Under the lock. */
static void take_bytes(struct Stream* stream, const uint8_t* data, uint32_t len) {
    if (stream->mismatch_at < 0) {
        for (uint32_t i = 0; i < len; ++i) {
            if (expected(stream->kind, stream->bytes + i) != data[i]) {
                stream->mismatch_at = stream->bytes + i;
                break;
            }
        }
    }
    stream->bytes += len;
    ++stream->frames;
}

static void VYXC_CALL on_service_event(int conn, int id, int event, int ec, const void* info) {
    EnterCriticalSection(&g_lock);
    struct Stream* stream = stream_of(conn, id);
    if (stream && event == VYXC_SERVICE_EVENT_START) {
        stream->start = ec;
        if (stream->kind == CHAT && info) {
            const vyxc_chat_audio_param_t* param = info;
            stream->audio_param[0] = param->codec, stream->audio_param[1] = param->channels;
            stream->audio_param[2] = param->sample_rate, stream->audio_param[3] = param->sample_bits;
        }
    }
    if (stream && event == VYXC_SERVICE_EVENT_STOP) stream->stopped = 1;
    LeaveCriticalSection(&g_lock);
}

static void VYXC_CALL on_video(int conn, int id, int frame_type, const void* frame) {
    EnterCriticalSection(&g_lock);
    struct Stream* stream = stream_of(conn, id);
    if (stream && frame_type == VYXC_FRAME_VIDEO) {
        const vyxc_stream_video_frame_t* video = frame;
        take_bytes(stream, video->data, video->len);
    }
    if (stream && frame_type == VYXC_FRAME_STOPPED) stream->stopped = 1;
    LeaveCriticalSection(&g_lock);
}

static void VYXC_CALL on_download(int conn, int id, const vyxc_down_package_t* package) {
    EnterCriticalSection(&g_lock);
    struct Stream* stream = stream_of(conn, id);
    if (stream && package) take_bytes(stream, package->data, package->len);
    if (stream && !package) stream->stopped = 1;
    LeaveCriticalSection(&g_lock);
}

static void VYXC_CALL on_audio(int conn, int id, const uint8_t* audio, uint32_t len, uint64_t timestamp) {
    EnterCriticalSection(&g_lock);
    struct Stream* stream = stream_of(conn, id);
    if (stream && audio) {
        take_bytes(stream, audio, len);
        stream->last_timestamp = timestamp;
    }
    if (stream && !audio && len == 0) stream->stopped = 1;
    LeaveCriticalSection(&g_lock);
}

/* Opens a stream of `kind` on `conn`, with its record in place before any of its callbacks: the slot
 * is taken under the lock that they take. The stream's id, or the kit's error. */
static int open_stream(int conn, enum Kind kind) {
    EnterCriticalSection(&g_lock);
    struct Stream* stream = stream_of(0, 0);
    int id = VYXC_ERR_ALLOC_CONTEXT;
    if (stream) {
        switch (kind) {
            case LIVE:
                id = vyxc_stream_open(conn, 1, 1, 0, 0);
                break;
            case VOD:
                id = vyxc_vod_open(conn, kRecordingPath, 0);
                break;
            case VOD2:
                id = vyxc_vod2_open(conn, 1, &kRecordingStart);
                break;
            case DOWN:
                id = vyxc_down_open(conn, kRecordingPath, kDownloadStart);
                break;
            default:
                id = vyxc_chat_open(conn);
                break;
        }
    }
    if (stream && id > 0)
        *stream = (struct Stream){.conn = conn, .id = id, .kind = kind, .start = PENDING, .mismatch_at = -1};
    LeaveCriticalSection(&g_lock);
    return id;
}

static void close_stream(int conn, int id, enum Kind kind) {
    switch (kind) {
        case LIVE:
            vyxc_stream_close(conn, id);
            break;
        case VOD:
            vyxc_vod_close(conn, id);
            break;
        case VOD2:
            vyxc_vod2_close(conn, id);
            break;
        case DOWN:
            vyxc_down_close(conn, id);
            break;
        default:
            vyxc_chat_close(conn, id);
            break;
    }
}

static struct Stream snapshot_stream(int conn, int id) {
    EnterCriticalSection(&g_lock);
    const struct Stream* stream = stream_of(conn, id);
    struct Stream copy = stream ? *stream : (struct Stream){.conn = conn, .id = id, .start = PENDING};
    LeaveCriticalSection(&g_lock);
    return copy;
}

static void forget_streams(int conn) {
    EnterCriticalSection(&g_lock);
    for (int i = 0; i < MAX_STREAMS; ++i) {
        if (g_streams[i].conn == conn) g_streams[i] = (struct Stream){0};
    }
    LeaveCriticalSection(&g_lock);
}

/* What the stream has done so far, and whether that is all that it should. */
static int stream_done(const struct Stream* stream, long long live_bytes) {
    switch (stream->kind) {
        case LIVE:
            return stream->bytes >= live_bytes || stream->stopped || stream->mismatch_at >= 0;
        case CHAT:
            return stream->bytes >= (long long)sizeof g_talk || stream->stopped;
        default:
            return stream->stopped;
    }
}

static int stream_good(const struct Stream* stream, char* why, size_t size) {
    const char* name = kKindNames[stream->kind];
    long long want = 0;
    if (stream->kind == VOD || stream->kind == VOD2) want = (long long)g_clip_size;
    if (stream->kind == DOWN) want = (long long)g_clip_size - kDownloadStart;
    if (stream->start != 0) return snprintf(why, size, "%s did not start (%d)", name, stream->start), 0;
    if (stream->mismatch_at >= 0)
        return snprintf(why, size, "byte %lld of %s is not what the camera sent", stream->mismatch_at, name),
               0;
    if (want && stream->bytes != want)
        return snprintf(why, size, "%s gave %lld bytes, not %lld", name, stream->bytes, want), 0;
    if (stream->kind == LIVE && stream->stopped) return snprintf(why, size, "live ended early"), 0;
    if (stream->kind == CHAT) {
        const uint32_t* param = stream->audio_param;
        if (param[0] != 1 || param[1] != 1 || param[2] != 8000 || param[3] != 16)
            return snprintf(why, size, "chat's audio is %u/%u/%u/%u, not 1/1/8000/16", param[0], param[1],
                            param[2], param[3]),
                   0;
        if (stream->bytes != (long long)sizeof g_talk || stream->last_timestamp != 9)
            return snprintf(why, size, "chat echoed %lld bytes at %llu, not %u at 9", stream->bytes,
                            (unsigned long long)stream->last_timestamp, (unsigned)sizeof g_talk),
                   0;
    }
    return snprintf(why, size, "%s %lld bytes", name, stream->bytes), 1;
}

/* Every media service at once on `conn`, each byte checked; then each ends. */
static int services(int conn, const char* over) {
    int ids[KINDS];
    char name[64], details[512] = "", why[160];
    snprintf(name, sizeof name, "services over %s", over);
    for (int kind = 0; kind < KINDS; ++kind) {
        ids[kind] = open_stream(conn, (enum Kind)kind);
        if (ids[kind] <= 0) return step(0, name, "%s does not open (%d)", kKindNames[kind], ids[kind]);
    }
    /* Two-way audio takes the talk once it has started. */
    const long long end = now_ms() + 60000;
    int wrote = 0, all_done = 0;
    while (!all_done && now_ms() < end) {
        Sleep(20);
        const struct Stream chat = snapshot_stream(conn, ids[CHAT]);
        if (!wrote && chat.start != PENDING) {
            const int result = vyxc_chat_write(conn, ids[CHAT], g_talk, sizeof g_talk, 9);
            if (result != 0) return step(0, name, "chat's write fails (%d)", result);
            wrote = 1;
        }
        all_done = 1;
        for (int kind = 0; kind < KINDS; ++kind) {
            const struct Stream stream = snapshot_stream(conn, ids[kind]);
            all_done = all_done && stream_done(&stream, 3 * (long long)g_clip_size / 2);
        }
    }
    /* Live is judged as it was before its close, which ends it. */
    const struct Stream live = snapshot_stream(conn, ids[LIVE]);
    close_stream(conn, ids[LIVE], LIVE);
    close_stream(conn, ids[CHAT], CHAT);
    for (const long long stop_end = now_ms() + 10000; now_ms() < stop_end; Sleep(20)) {
        if (snapshot_stream(conn, ids[LIVE]).stopped && snapshot_stream(conn, ids[CHAT]).stopped) break;
    }
    int ok = all_done;
    for (int kind = 0; kind < KINDS; ++kind) {
        const struct Stream stream = snapshot_stream(conn, ids[kind]);
        if (!stream_good(kind == LIVE ? &live : &stream, why, sizeof why)) ok = 0;
        if (kind == LIVE && !stream.stopped)
            snprintf(why, sizeof why, "live did not stop once closed"), ok = 0;
        if (kind == CHAT && !stream.stopped)
            snprintf(why, sizeof why, "chat did not stop once closed"), ok = 0;
        snprintf(details + strlen(details), sizeof details - strlen(details), "%s%s", kind ? ", " : "", why);
    }
    if (!all_done) return step(0, name, "not all done in 60 s: %s", details);
    return step(ok, name, "%s", details);
}

/* ---- Commands ---- */

static int commands(int conn, const char* eid) {
    char why[256] = "";
    vyxc_dev_info_t info = {0};
    int result = vyxc_cmd_get_dev_info(conn, &info);
    if (result != 0) return step(0, "commands", "get_dev_info fails (%d)", result);
    int ok = info.eid && strcmp(info.eid, eid) == 0 && info.name && strcmp(info.name, "porch") == 0 &&
             info.channel_num == 1;
    snprintf(why, sizeof why, "device %s \"%s\", %u channel(s)", info.eid ? info.eid : "(none)",
             info.name ? info.name : "", info.channel_num);
    vyxc_cmd_free_dev_info(&info);
    if (!ok) return step(0, "commands", "get_dev_info gives %s", why);

    const vyxc_rec_file_query_t query = {1, {2023, 11, 14, 0, 0, 0, 0}, {2023, 11, 15, 0, 0, 0, 0}};
    vyxc_rec_file_list_t files = {0};
    if ((result = vyxc_cmd_get_rec_file_list(conn, &query, &files)) != 0)
        return step(0, "commands", "get_rec_file_list fails (%d)", result);
    ok = files.count == 1 && strcmp(files.list[0].path, kRecordingPath) == 0 &&
         files.list[0].file_size == g_clip_size && files.list[0].start_time.hour == 22 &&
         files.list[0].duration == 6;
    vyxc_cmd_free_rec_file_list_result(&files);
    if (!ok) return step(0, "commands", "the recording is not the camera's one clip");

    vyxc_rec_file_date_list_t dates = {0};
    if ((result = vyxc_cmd_get_rec_file_date_list(conn, &query, &dates)) != 0)
        return step(0, "commands", "get_rec_file_date_list fails (%d)", result);
    ok = dates.count == 1 && dates.list[0].year == 2023 && dates.list[0].month == 11 &&
         dates.list[0].day == 14;
    vyxc_cmd_free_rec_file_date_list_result(&dates);
    if (!ok) return step(0, "commands", "the recording's day is not 2023-11-14");

    uint8_t config[1000];
    for (size_t i = 0; i < sizeof config; ++i) config[i] = (uint8_t)(i * 7 + 3);
    const vyxc_remote_config_data_t in = {config, sizeof config};
    vyxc_remote_config_data_t out = {0};
    if ((result = vyxc_cmd_remote_config(conn, 7, 1, &in, &out)) != 0)
        return step(0, "commands", "remote_config fails (%d)", result);
    ok = out.data && out.len == sizeof config && memcmp(out.data, config, sizeof config) == 0;
    vyxc_cmd_free_remote_config_result(&out);
    if (!ok) return step(0, "commands", "remote_config's answer is not the configuration sent");

    if ((result = vyxc_cmd_send_notify(conn, 1025, "hello", 5)) != 0)
        return step(0, "commands", "send_notify fails (%d)", result);
    return step(1, "commands", "%s, its recording and its day, 1000 bytes of configuration echoed, a notify",
                why);
}

static void VYXC_CALL on_command(int conn, int command, const void* data, int len) {
    (void)conn, (void)command, (void)data, (void)len;
}

/* ---- The LAN ---- */

static int g_search_ended;
static int g_search_found; /* answers from the camera */
static char g_search_eid[32];

static void VYXC_CALL on_search(int event, const vyxc_search_dev_info_t* dev) {
    EnterCriticalSection(&g_lock);
    if (event == VYXC_SEARCH_EVENT_END) g_search_ended = 1;
    if (event == VYXC_SEARCH_EVENT_FOUND && dev && dev->eid && strcmp(dev->eid, g_search_eid) == 0)
        ++g_search_found;
    LeaveCriticalSection(&g_lock);
}

/* A search by broadcast (no range) or a scan of the range; gives the camera's answers. */
static int search_once(const char* start_ip, const char* end_ip, int* result) {
    EnterCriticalSection(&g_lock);
    g_search_ended = 0, g_search_found = 0;
    LeaveCriticalSection(&g_lock);
    *result = start_ip ? vyxc_scan_device(0, start_ip, end_ip, 1000) : vyxc_search_device(0, 1000);
    if (*result != 0) return 0;
    for (const long long end = now_ms() + 10000; now_ms() < end; Sleep(20)) {
        EnterCriticalSection(&g_lock);
        const int ended = g_search_ended;
        LeaveCriticalSection(&g_lock);
        if (ended) break;
    }
    EnterCriticalSection(&g_lock);
    const int found = g_search_ended ? g_search_found : -1;
    LeaveCriticalSection(&g_lock);
    return found;
}

static int lan(int lan_port, const char* eid) {
    snprintf(g_search_eid, sizeof g_search_eid, "%s", eid);
    int result = vyxc_start_search_device_service(0, lan_port, NULL, on_search);
    if (result != 0) return step(0, "LAN", "the search service does not start (%d)", result);
    const int searched = search_once(NULL, NULL, &result);
    const int scanned = result == 0 ? search_once("127.0.0.1", "127.0.0.3", &result) : 0;
    vyxc_stop_search_device_service();
    if (result != 0) return step(0, "LAN", "a search or a scan does not start (%d)", result);
    if (searched < 0 || scanned < 0) return step(0, "LAN", "a search did not end");
    return step(searched > 0 && scanned > 0, "LAN", "the broadcast found the camera %d time(s), the scan %d",
                searched, scanned);
}

/* ---- The log ---- */

/* A socket of the local host registered with the kit's UDP log service for every line. */
static SOCKET log_subscribe(void) {
    const SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) return sock;
    struct sockaddr_in local = {0};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct sockaddr_in service = local;
    service.sin_port = htons(kLogServPort);
    const int buffer = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, (const char*)&buffer, sizeof buffer);
    /* The packet header (version, service 7, type 2, method, BE32 body length), then the message's
     * register_msg (field 1) with log_level (field 1) 0. */
    static const char kRegister[] = {1, 7, 2, 1, 0, 0, 0, 4, 0x0a, 0x02, 0x08, 0x00};
    if (bind(sock, (struct sockaddr*)&local, sizeof local) != 0 ||
        sendto(sock, kRegister, sizeof kRegister, 0, (struct sockaddr*)&service, sizeof service) !=
            (int)sizeof kRegister) {
        closesocket(sock);
        return INVALID_SOCKET;
    }
    return sock;
}

/* Reads a protobuf varint of up to 32 bits at *at, and moves past it. 0 when there is none. */
static int varint(const unsigned char** at, const unsigned char* end, uint32_t* value) {
    *value = 0;
    for (int shift = 0; *at < end && shift < 35; shift += 7) {
        const unsigned char byte = *(*at)++;
        *value |= (uint32_t)(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return 1;
    }
    return 0;
}

/* Reads what the log service sent: the number of well-formed line packets, and the first line. */
static int log_lines(SOCKET sock, char* first, size_t size) {
    int lines = 0;
    first[0] = '\0';
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        struct timeval wait = {0, lines ? 0 : 500000};
        if (select(0, &readable, NULL, NULL, &wait) != 1) return lines;
        unsigned char packet[2048];
        const int length = recv(sock, (char*)packet, sizeof packet, 0);
        if (length < 8) return lines;
        const uint32_t body =
            (uint32_t)packet[4] << 24 | (uint32_t)packet[5] << 16 | packet[6] << 8 | packet[7];
        if (packet[0] != 1 || packet[1] != 7 || packet[2] != 2 || packet[3] != 3 ||
            body != (uint32_t)length - 8)
            continue;
        /* log_msg (field 2) holding id (field 1) and log (field 2). */
        const unsigned char* at = packet + 8;
        const unsigned char* const packet_end = packet + length;
        uint32_t message = 0, id = 0, text = 0;
        if (at == packet_end || *at++ != 0x12 || !varint(&at, packet_end, &message) ||
            message != (uint32_t)(packet_end - at))
            continue;
        if (at == packet_end || *at++ != 0x08 || !varint(&at, packet_end, &id) || at == packet_end ||
            *at++ != 0x12 || !varint(&at, packet_end, &text) || text != (uint32_t)(packet_end - at) ||
            id == 0)
            continue;
        while (text > 0 && (at[text - 1] == '\n' || at[text - 1] == '\r')) --text;
        if (!first[0]) snprintf(first, size, "%.*s", (int)text, (const char*)at);
        ++lines;
    }
}

/* The size of the largest file in `dir`, and its name. */
static long long largest_file(const char* dir, char* name, size_t size) {
    char pattern[MAX_PATH];
    snprintf(pattern, sizeof pattern, "%s\\*", dir);
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(pattern, &found);
    long long largest = -1;
    if (search == INVALID_HANDLE_VALUE) return -1;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const long long bytes = (long long)found.nFileSizeHigh << 32 | found.nFileSizeLow;
        if (bytes > largest) largest = bytes, snprintf(name, size, "%s", found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return largest;
}

static long long file_size(const char* dir, const char* name) {
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s\\%s", dir, name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
    return (long long)data.nFileSizeHigh << 32 | data.nFileSizeLow;
}

/* Whether the file holds `text`. */
static int file_holds(const char* dir, const char* name, const char* text) {
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s\\%s", dir, name);
    FILE* file = fopen(path, "rb");
    if (!file) return 0;
    static char content[1 << 20];
    const size_t length = fread(content, 1, sizeof content - 1, file);
    fclose(file);
    content[length] = '\0';
    for (size_t at = 0; at < length; at += strlen(content + at) + 1) {
        if (strstr(content + at, text)) return 1;
    }
    return 0;
}

/* ---- Set-up ---- */

struct Options {
    const char* clip;
    char camera_host[64];
    int camera_port;
    char kvr_host[64];
    int kvr_port;
    const char* eid;
    int lan_port;
    const char* work;
    const char* user;
    const char* password;
};

static int host_and_port(const char* text, char* host, size_t size, int* port) {
    const char* colon = strrchr(text, ':');
    if (!colon || (size_t)(colon - text) >= size) return -1;
    snprintf(host, size, "%.*s", (int)(colon - text), text);
    *port = atoi(colon + 1);
    return *port > 0 && *port < 65536 ? 0 : -1;
}

static int usage(const char* why) {
    fprintf(stderr,
            "tour: %s\n"
            "Usage: tour --clip FILE --camera HOST:PORT --kvr HOST:PORT --eid ID --lan-port N --work DIR\n"
            "            [--user NAME] [--password WORD]\n",
            why);
    return 2;
}

static int parse(int argc, char** argv, struct Options* options) {
    *options = (struct Options){.user = "admin", .password = "secret"};
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *name = argv[i], *value = argv[i + 1];
        if (strcmp(name, "--clip") == 0) {
            options->clip = value;
        } else if (strcmp(name, "--camera") == 0) {
            if (host_and_port(value, options->camera_host, sizeof options->camera_host,
                              &options->camera_port))
                return usage("--camera takes HOST:PORT");
        } else if (strcmp(name, "--kvr") == 0) {
            if (host_and_port(value, options->kvr_host, sizeof options->kvr_host, &options->kvr_port))
                return usage("--kvr takes HOST:PORT");
        } else if (strcmp(name, "--eid") == 0) {
            options->eid = value;
        } else if (strcmp(name, "--lan-port") == 0) {
            options->lan_port = atoi(value);
        } else if (strcmp(name, "--work") == 0) {
            options->work = value;
        } else if (strcmp(name, "--user") == 0) {
            options->user = value;
        } else if (strcmp(name, "--password") == 0) {
            options->password = value;
        } else {
            return usage("unknown option");
        }
    }
    if (argc % 2 == 0) return usage("an option lacks its value");
    if (!options->clip || !options->camera_port || !options->kvr_port || !options->eid ||
        options->lan_port < 1 || options->lan_port > 65535 || !options->work)
        return usage("--clip, --camera, --kvr, --eid, --lan-port and --work are needed");
    return 0;
}

static int read_clip(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return -1;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size > kDownloadStart && fseek(file, 0, SEEK_SET) == 0 && (g_clip = malloc((size_t)size)) != NULL &&
        fread(g_clip, 1, (size_t)size, file) == (size_t)size) {
        g_clip_size = (size_t)size;
    }
    fclose(file);
    return g_clip_size > 0 ? 0 : -1;
}

/* ---- The steps ---- */

static const struct Options* g_options;

static int connect_host(const void* how) {
    const int proto = *(const int*)how;
    return vyxc_connect_by_hostname(g_options->camera_host, g_options->camera_port, g_options->user,
                                    g_options->password, proto, VYXC_ENCRYPT_ON, 0);
}

static int connect_id(const void* how) {
    (void)how;
    return vyxc_connect_by_quelbrix(g_options->eid, g_options->user, g_options->password, 0, 0);
}

/* An encrypted login straight to the camera; the connection's id, or -1 when it failed. */
static int log_in(int proto) {
    const char* over = proto == VYXC_PROTO_TCP ? "TCP" : "reliable UDP";
    char name[64];
    snprintf(name, sizeof name, "encrypted login over %s", over);
    const int conn = connect_recorded(connect_host, &proto);
    if (conn < 0) return step(0, name, "the connect is refused (%d)", conn), -1;
    const int login = wait_for_login(conn, 30000);
    const struct Conn record = snapshot_conn(conn);
    const int want = proto == VYXC_PROTO_TCP ? VYXC_CTYPE_TCP : 0;
    if (!step(login == 0 && record.ctype == want && strcmp(record.eid, g_options->eid) == 0, name,
              "login %d, over %s, to device %s", login, path_name(record.ctype), record.eid)) {
        vyxc_close_conn(conn);
        forget_conn(conn);
        return -1;
    }
    return conn;
}

/* Connects by id, through the cloud; the connection's id, or -1 when it failed. `tries` logins that end
 * in an error are retried. */
static int connect_by_id(const char* name, int tries, int* tried) {
    for (*tried = 1;; ++*tried) {
        const int conn = connect_recorded(connect_id, NULL);
        if (conn < 0) return step(0, name, "the connect is refused (%d)", conn), -1;
        const int login = wait_for_login(conn, 30000);
        if (login == 0) return conn;
        vyxc_close_conn(conn);
        forget_conn(conn);
        if (*tried >= tries) return step(0, name, "the login by id failed (%d)", login), -1;
        Sleep(1000);
    }
}

/* Live video over a connection by id, which starts on the relay and moves onto a direct path. */
static int relay_to_direct(void) {
    const char* name = "connect by id, relay to direct";
    for (int ms = 0; ms < 15000 && !vyxc_get_region_name(); ms += 20) Sleep(20);
    const char* region = vyxc_get_region_name();
    if (!region) return step(0, name, "the directory servers never answered"), -1;
    char region_name[64];
    snprintf(region_name, sizeof region_name, "%s", region);
    int tried;
    const int conn = connect_by_id(name, 1, &tried);
    if (conn < 0) return -1;
    const int first_ctype = snapshot_conn(conn).ctype;
    const int live = open_stream(conn, LIVE);
    if (live <= 0) return step(0, name, "live does not open (%d)", live), conn;
    /* The move, then as much video again on the direct path. */
    const long long end = now_ms() + 60000;
    long long moved_at = -1;
    struct Conn record;
    struct Stream stream;
    do {
        Sleep(20);
        record = snapshot_conn(conn);
        stream = snapshot_stream(conn, live);
        if (moved_at < 0 && record.direct_events > 0) moved_at = stream.bytes;
    } while (now_ms() < end && !record.disconnected && !stream.stopped && stream.mismatch_at < 0 &&
             (moved_at < 0 || stream.bytes < 2 * moved_at + 20000));
    vyxc_stream_close(conn, live);
    char why[160];
    const int good = stream_good(&stream, why, sizeof why);
    step(good && (first_ctype & VYXC_CTYPE_RELAYED) && record.direct_events == 1 &&
             !(record.ctype & VYXC_CTYPE_RELAYED) && moved_at > 0 && stream.bytes > moved_at,
         name,
         "in region \"%s\", logged in over %s, %d direct-path event(s), now over %s; %s, %lld of them after "
         "the move",
         region_name, path_name(first_ctype), record.direct_events, path_name(record.ctype), why,
         moved_at < 0 ? 0 : stream.bytes - moved_at);
    return conn;
}

static void register_everything(void) {
    vyxc_register_callbacks(on_connect);
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    vyxc_stream_init_module(on_service_event, on_video);
    vyxc_vod_init_module(on_service_event, on_video);
    vyxc_vod2_init_module(on_service_event, on_video);
    vyxc_down_init_module(on_service_event, on_download);
    vyxc_chat_init_module(on_service_event, on_audio);
    vyxc_cmd_init_module(on_command);
}

static int id_codec(const char* eid) {
    vyxc_eid_info_t info = {0};
    char tampered[16];
    snprintf(tampered, sizeof tampered, "%s", eid);
    tampered[11] = tampered[11] == '0' ? '1' : '0';
    const int ok = vyxc_verify_eid(eid) == 0 && vyxc_get_eid_info(eid, &info) == 0 &&
                   vyxc_verify_eid(tampered) == -1 && vyxc_verify_eid(NULL) == -1 &&
                   vyxc_get_eid_info(tampered, &info) == -1 && info.serial > 0 && info.field_a >= 65;
    return step(ok, "id codec", "%s: field %u, region %u, serial %u, check %u; %s refused", eid, info.field_a,
                info.region_code, info.serial, info.check_value, tampered);
}

int main(int argc, char** argv) {
    struct Options options;
    const int wrong = parse(argc, argv, &options);
    if (wrong) return wrong;
    if (read_clip(options.clip) != 0) return usage("the clip cannot be read");
    g_options = &options;
    for (size_t i = 0; i < sizeof g_talk; ++i) g_talk[i] = (uint8_t)(i * 31 + 1);
    InitializeCriticalSection(&g_lock);
    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return usage("Winsock does not start");
    char log_dir[MAX_PATH];
    snprintf(log_dir, sizeof log_dir, "%s\\log", options.work);

    const char* version = vyxc_get_version();
    step(version && strncmp(version, "VyxAdk v", 8) == 0, "version", "%s", version ? version : "(null)");
    id_codec(options.eid);

    /* The start. */
    const char* hosts[] = {options.kvr_host};
    const vyxc_kvr_info_t directory = {hosts, 1, (uint32_t)options.kvr_port};
    vyxc_enable_upnp(0); /* no gateway here */
    int result = vyxc_set_client_kvr(&directory, VYXC_TRANS_UDP);
    if (result == 0) result = vyxc_init_sdk(options.work, 0, "vyx tour", 1, "");
    if (!step(result == 0, "init", "%d", result)) return finish();
    vyxc_enable_log(VYXC_LOG_DEBUG, log_dir, VYXC_LOG_NONE);
    register_everything();
    const vyxc_client_info_t client = {1, "tour-1", NULL, "tour", "1.0", "win32", 1, "Windows", 1, NULL};
    vyxc_set_client_info(&client);
    const SOCKET log_socket = log_subscribe();
    if (!step(log_socket != INVALID_SOCKET, "log service", "registered from 127.0.0.1 for every line"))
        return finish();

    lan(options.lan_port, options.eid);

    /* Straight to the camera. */
    const int tcp = log_in(VYXC_PROTO_TCP);
    const int udt = log_in(VYXC_PROTO_UDT);
    if (tcp < 0 || udt < 0) return finish();
    services(tcp, "TCP");
    services(udt, "reliable UDP");
    commands(udt, options.eid);

    /* The log, in the file and through the callback. */
    char first_line[256], log_name[MAX_PATH] = "";
    const int lines = log_lines(log_socket, first_line, sizeof first_line);
    step(lines > 0 && first_line[0], "log callback", "%d line(s) from the log service, such as \"%s\"", lines,
         first_line);
    const long long log_bytes = largest_file(log_dir, log_name, sizeof log_name);
    step(log_bytes > 0 && file_holds(log_dir, log_name, "connect"), "log file", "%s, %lld bytes", log_name,
         log_bytes);

    /* Through the cloud. */
    const int by_id = relay_to_direct();
    if (by_id < 0) return finish();

    /* The release, and what it leaves. */
    vyxc_close_conn(by_id);
    vyxc_close_conn(tcp);
    vyxc_close_conn(udt);
    forget_conn(by_id), forget_conn(tcp), forget_conn(udt);
    forget_streams(by_id), forget_streams(tcp), forget_streams(udt);
    vyxc_stream_release_module();
    vyxc_vod_release_module();
    vyxc_vod2_release_module();
    vyxc_down_release_module();
    vyxc_chat_release_module();
    vyxc_cmd_release_module();
    vyxc_release_sdk();
    const long long cache_bytes = file_size(options.work, "kvr_cache");
    const long long statistics_bytes = file_size(options.work, "client_statistics");
    /* The cache: a 12-byte head and one 5624-byte record for each of the cloud's regions. */
    if (!step(cache_bytes > 12 && (cache_bytes - 12) % 5624 == 0 && statistics_bytes > 8, "release",
              "left kvr_cache of %lld bytes and client_statistics of %lld bytes", cache_bytes,
              statistics_bytes))
        return finish();
    step(vyxc_connect_by_hostname(options.camera_host, options.camera_port, NULL, NULL, 0, 0, 0) ==
             VYXC_ERR_NOT_READY,
         "after release", "a connect is refused as not ready");

    /* A second start, with no directory server to be reached: the cache must stand in for them. */
    const char* nowhere[] = {"127.0.0.1"};
    const vyxc_kvr_info_t gone = {nowhere, 1, 9};
    result = vyxc_set_client_kvr(&gone, VYXC_TRANS_UDP);
    if (result == 0) result = vyxc_init_sdk(options.work, 0, "vyx tour", 1, "");
    if (!step(result == 0, "second init", "%d, with the directory servers unreachable", result))
        return finish();
    vyxc_enable_log(VYXC_LOG_DEBUG, log_dir, VYXC_LOG_NONE);
    register_everything();
    int tried;
    const int again = connect_by_id("kvr_cache read back", 20, &tried);
    if (again < 0) return finish();
    step(1, "kvr_cache read back", "the camera found by id through the saved directory, at try %d", tried);

    /* The statistics go to the cloud once the kit has the application's description. */
    vyxc_set_client_info(&client);
    long long left = statistics_bytes;
    for (const long long end = now_ms() + 30000; now_ms() < end && left > 0; Sleep(50))
        left = file_size(options.work, "client_statistics");
    step(left <= 0, "client_statistics read back", "%s",
         left <= 0 ? "uploaded and removed" : "still there after 30 s");

    /* The end of the program while the kit runs, with video flowing. */
    const int live = open_stream(again, LIVE);
    for (const long long end = now_ms() + 10000; now_ms() < end && snapshot_stream(again, live).frames < 10;)
        Sleep(20);
    const struct Stream stream = snapshot_stream(again, live);
    step(live > 0 && stream.frames >= 10 && stream.mismatch_at < 0, "exit without release",
         "%ld frames flowing as the program returns", stream.frames);
    return finish();
}
