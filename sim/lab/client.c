/* lab_client: connects to a camera by its id through the cloud, streams its live video for a while,
 * checks every byte against the clip that the camera sends, and says how the connection went. Or, with
 * --search, finds the cameras on the local networks by broadcast.
 *
 *     lab_client --id EID --kvr HOST:PORT --clip FILE [--user NAME] [--password WORD]
 *                [--trans udp|tcp|both] [--upnp on|off] [--upnp-desc TEXT] [--trans-port N]
 *                [--seconds N] [--expect direct|relay|any] [--log DIR]
 *     lab_client --search PORT --find EID[,EID]... [--adapter MAC] [--then-find EID[,EID]...]
 *                [--reset-after FILE] [--log DIR]
 *
 * Each connect event is printed as it comes, with its time since the login. The last line is the
 * verdict, "lab_client: pass: ..." or "lab_client: fail: ...", and the exit status says the same (0 or 1;
 * 2 for a wrong command line). It passes when the login succeeded, the video kept coming until the end,
 * every byte of it was the clip's (looped, from its first byte), and the connection went as expected:
 * direct means one direct-path event and the relay left behind; relay means none.
 *
 * A search starts the kit's search service, asking devices on PORT, on the adapter with the hardware
 * address MAC only when one is given, and broadcasts one search after another, each printing the devices
 * that answered it, until one search has found exactly the devices of --find. A device outside them fails
 * it at once; finding them all takes 5 s at most. With --then-find it next prints "lab_client: waiting
 * for the addresses to change" and goes on searching, with the same service, until one search finds
 * exactly those, for 25 s at most: long enough for the kit to see a new address of the machine. With
 * --reset-after it then prints "lab_client: waiting for FILE", waits for FILE to exist, for 20 s at
 * most, resets the kit, as an application does once its machine's addresses have changed, and must find
 * the devices of --then-find within 5 s: well before the kit would see a changed address by itself.
 * Only the kit's public header is used. Callbacks only copy and count; the main thread watches.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vyx_client.h"

enum { PENDING = 1 }; /* the kit's codes are 0 or negative */

static long long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void sleep_ms(int ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

static long long g_started_ms;           /* when the connect was asked for */
static atomic_llong g_login_ms = 0;      /* when the login succeeded; 0 before */
static atomic_int g_login = PENDING;     /* the first connect event's code */
static atomic_int g_start = PENDING;     /* the live stream's start result */
static atomic_int g_stopped = 0;         /* the live stream has ended */
static atomic_int g_disconnected = 0;    /* the connection has ended after its login */
static atomic_int g_direct_events = 0;   /* VYXC_EVENT_DIRECT_PATH */
static atomic_llong g_direct_ms = 0;     /* its time since the login */
static atomic_int g_ctype = -1;          /* of the last connect event */
static atomic_long g_frames = 0;         /* video frames */
static atomic_llong g_bytes = 0;         /* their bytes, all checked */
static atomic_llong g_last_frame_ms = 0; /* when the last one came */
static atomic_llong g_mismatch_at = -1;  /* the offset of the first byte that was not the clip's */

static unsigned char* g_clip;
static size_t g_clip_size;

static const char* event_name(int type) {
    switch (type) {
        case VYXC_EVENT_CONNECT:
            return "connect";
        case VYXC_EVENT_ACCEPT:
            return "accept";
        case VYXC_EVENT_DISCONNECTED:
            return "disconnected";
        case VYXC_EVENT_DIRECT_PATH:
            return "direct path";
        default:
            return "unknown";
    }
}

static const char* path_name(int ctype) {
    if (ctype < 0) return "unknown";
    if (ctype & VYXC_CTYPE_TCP) return ctype & VYXC_CTYPE_RELAYED ? "TCP by relay" : "TCP direct";
    return ctype & VYXC_CTYPE_RELAYED ? "reliable UDP by relay" : "reliable UDP direct";
}

/* Milliseconds since the login, or, before it, since the connect (marked so). */
static void print_time(char* out, size_t size) {
    const long long login = atomic_load(&g_login_ms);
    const long long now = now_ms();
    if (login) {
        snprintf(out, size, "%+6lld ms since the login", now - login);
    } else {
        snprintf(out, size, "%6lld ms since the connect", now - g_started_ms);
    }
}

static void VYXC_CALL on_connect(int conn, int type, int ctype, int ec, const char* em, const char* host,
                                 int dev_arg, const vyxc_dev_info_t* dev) {
    (void)conn, (void)dev_arg, (void)dev;
    char when[64];
    print_time(when, sizeof when);
    if (type == VYXC_EVENT_CONNECT && ec == 0) atomic_store(&g_login_ms, now_ms());
    printf("lab_client: %s: %s, ec %d (%s), %s, peer %s\n", when, event_name(type), ec, em ? em : "",
           path_name(ctype), host ? host : "");
    fflush(stdout);
    atomic_store(&g_ctype, ctype);
    if (type == VYXC_EVENT_DIRECT_PATH) {
        if (atomic_fetch_add(&g_direct_events, 1) == 0)
            atomic_store(&g_direct_ms, now_ms() - atomic_load(&g_login_ms));
    }
    if (type == VYXC_EVENT_DISCONNECTED) atomic_store(&g_disconnected, 1);
    if (type == VYXC_EVENT_CONNECT) atomic_store(&g_login, ec);
}

static void VYXC_CALL on_stream_event(int conn, int stream, int event, int ec, const void* info) {
    (void)conn, (void)stream, (void)info;
    if (event == VYXC_SERVICE_EVENT_START) atomic_store(&g_start, ec);
    if (event == VYXC_SERVICE_EVENT_STOP) atomic_store(&g_stopped, 1);
}

/* The callbacks of one connection never run in parallel, so the offset needs no lock. */
static void VYXC_CALL on_stream_data(int conn, int stream, int frame_type, const void* frame) {
    (void)conn, (void)stream;
    if (frame_type != VYXC_FRAME_VIDEO) return;
    const vyxc_stream_video_frame_t* video = frame;
    const long long offset = atomic_load(&g_bytes);
    if (atomic_load(&g_mismatch_at) < 0) {
        for (uint32_t i = 0; i < video->len; ++i) {
            if (video->data[i] != g_clip[(size_t)(offset + i) % g_clip_size]) {
                atomic_store(&g_mismatch_at, offset + i);
                break;
            }
        }
    }
    atomic_store(&g_bytes, offset + video->len);
    atomic_fetch_add(&g_frames, 1);
    atomic_store(&g_last_frame_ms, now_ms());
}

static int verdict(int pass, const char* format, ...) {
    va_list details;
    va_start(details, format);
    printf("lab_client: %s: ", pass ? "pass" : "fail");
    vprintf(format, details);
    printf("\n");
    va_end(details);
    fflush(stdout);
    return pass ? 0 : 1;
}

static int usage(const char* why) {
    fprintf(stderr,
            "lab_client: %s\n"
            "Usage: lab_client --id EID --kvr HOST:PORT --clip FILE [--user NAME] [--password WORD]\n"
            "                  [--trans udp|tcp|both] [--upnp on|off] [--upnp-desc TEXT] [--trans-port N]\n"
            "                  [--seconds N] [--expect direct|relay|any] [--log DIR]\n"
            "       lab_client --search PORT --find EID[,EID]... [--adapter MAC] [--then-find EID[,EID]...]\n"
            "                  [--reset-after FILE] [--log DIR]\n",
            why);
    return 2;
}

static int read_clip(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return -1;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size > 0 && fseek(file, 0, SEEK_SET) == 0 && (g_clip = malloc((size_t)size)) != NULL &&
        fread(g_clip, 1, (size_t)size, file) == (size_t)size) {
        g_clip_size = (size_t)size;
    }
    fclose(file);
    return g_clip_size > 0 ? 0 : -1;
}

struct Options {
    const char* eid;
    const char* kvr_host;
    int kvr_port;
    const char* clip;
    const char* user;
    const char* password;
    const char* log_dir;
    const char* upnp_desc;
    int trans_mode;
    int flags;
    int upnp;
    int trans_port;
    int seconds;
    const char* expect;
    int search_port; /* 0: connect by id instead */
    const char* adapter;
    const char* find;
    const char* then_find;
    const char* reset_after;
};

static int parse(int argc, char** argv, struct Options* options, char* kvr_host, size_t kvr_size) {
    *options = (struct Options){.user = "admin",
                                .password = "secret",
                                .upnp_desc = "vyx lab",
                                .trans_mode = VYXC_TRANS_UDP,
                                .upnp = 1,
                                .seconds = 10,
                                .expect = "any"};
    for (int i = 1; i < argc; i += 2) {
        const char* name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (!value) return usage("an option lacks its value");
        if (strcmp(name, "--id") == 0) {
            options->eid = value;
        } else if (strcmp(name, "--kvr") == 0) {
            const char* colon = strrchr(value, ':');
            if (!colon || (size_t)(colon - value) >= kvr_size) return usage("--kvr takes HOST:PORT");
            memcpy(kvr_host, value, (size_t)(colon - value));
            kvr_host[colon - value] = '\0';
            options->kvr_host = kvr_host;
            options->kvr_port = atoi(colon + 1);
            if (options->kvr_port < 1 || options->kvr_port > 65535) return usage("--kvr takes HOST:PORT");
        } else if (strcmp(name, "--clip") == 0) {
            options->clip = value;
        } else if (strcmp(name, "--user") == 0) {
            options->user = value;
        } else if (strcmp(name, "--password") == 0) {
            options->password = value;
        } else if (strcmp(name, "--log") == 0) {
            options->log_dir = value;
        } else if (strcmp(name, "--upnp-desc") == 0) {
            options->upnp_desc = value;
        } else if (strcmp(name, "--trans") == 0) {
            if (strcmp(value, "udp") == 0) {
                options->trans_mode = VYXC_TRANS_UDP;
            } else if (strcmp(value, "tcp") == 0) {
                options->trans_mode = VYXC_TRANS_TCP;
                options->flags |= VYXC_CONNECT_TCP;
            } else if (strcmp(value, "both") == 0) {
                options->trans_mode = VYXC_TRANS_UDP_THEN_TCP;
            } else {
                return usage("--trans takes udp, tcp or both");
            }
        } else if (strcmp(name, "--upnp") == 0) {
            if (strcmp(value, "on") != 0 && strcmp(value, "off") != 0) return usage("--upnp takes on or off");
            options->upnp = strcmp(value, "on") == 0;
        } else if (strcmp(name, "--trans-port") == 0) {
            options->trans_port = atoi(value);
            if (options->trans_port < 1 || options->trans_port > 65535)
                return usage("--trans-port takes a port");
        } else if (strcmp(name, "--seconds") == 0) {
            options->seconds = atoi(value);
            if (options->seconds < 1 || options->seconds > 3600) return usage("--seconds takes 1 to 3600");
        } else if (strcmp(name, "--expect") == 0) {
            if (strcmp(value, "direct") != 0 && strcmp(value, "relay") != 0 && strcmp(value, "any") != 0)
                return usage("--expect takes direct, relay or any");
            options->expect = value;
        } else if (strcmp(name, "--search") == 0) {
            options->search_port = atoi(value);
            if (options->search_port < 1 || options->search_port > 65535)
                return usage("--search takes a port");
        } else if (strcmp(name, "--adapter") == 0) {
            options->adapter = value;
        } else if (strcmp(name, "--find") == 0) {
            options->find = value;
        } else if (strcmp(name, "--then-find") == 0) {
            options->then_find = value;
        } else if (strcmp(name, "--reset-after") == 0) {
            options->reset_after = value;
        } else {
            return usage("unknown option");
        }
    }
    if (options->search_port) return options->find ? 0 : usage("--search needs --find");
    if (!options->eid || !options->kvr_host || !options->clip)
        return usage("--id, --kvr and --clip are needed");
    return 0;
}

/* Waits up to `ms` for *flag to leave PENDING, and gives what it holds then. */
static int wait_for(atomic_int* flag, int ms) {
    for (; ms > 0 && atomic_load(flag) == PENDING; ms -= 10) sleep_ms(10);
    return atomic_load(flag);
}

/* The verdict on a connection that has logged in and streamed. */
static int judge(const struct Options* options) {
    const long long mismatch = atomic_load(&g_mismatch_at);
    const long long bytes = atomic_load(&g_bytes);
    const long frames = atomic_load(&g_frames);
    const int direct_events = atomic_load(&g_direct_events);
    const int ctype = atomic_load(&g_ctype);
    const long long quiet_ms = now_ms() - atomic_load(&g_last_frame_ms);
    char path[128];
    if (direct_events > 0) {
        snprintf(path, sizeof path, "direct %lld ms after the login", atomic_load(&g_direct_ms));
    } else {
        snprintf(path, sizeof path, "on the relay");
    }
    if (atomic_load(&g_disconnected) || atomic_load(&g_stopped))
        return verdict(0, "the connection or the stream ended early, %s", path);
    if (frames == 0) return verdict(0, "no video came, %s", path);
    if (mismatch >= 0) return verdict(0, "byte %lld of the video is not the clip's, %s", mismatch, path);
    /* The camera sends a frame every few tens of milliseconds: a second of silence is a stall. */
    if (quiet_ms > 1000) return verdict(0, "the video stalled %lld ms before the end, %s", quiet_ms, path);
    const int direct = !(ctype & VYXC_CTYPE_RELAYED);
    if (strcmp(options->expect, "direct") == 0 && (direct_events != 1 || !direct))
        return verdict(0, "expected the direct path: %d direct-path events, last over %s", direct_events,
                       path_name(ctype));
    if (strcmp(options->expect, "relay") == 0 && (direct_events != 0 || direct))
        return verdict(0, "expected the relay: %d direct-path events, last over %s", direct_events,
                       path_name(ctype));
    return verdict(1, "%ld frames, %lld bytes, all the clip's, %s, over %s", frames, bytes, path,
                   path_name(ctype));
}

/* ---- The search ---- */

enum { MAX_FOUND = 64 };

struct Found {
    char eid[32];
    char ip[64];
    unsigned trans_port;
};

/* Written by the search callback, which runs on one worker thread, and read once the search has ended:
 * an answer after the end is dropped by the kit, so the main thread then has them to itself. */
static struct Found g_found[MAX_FOUND];
static atomic_int g_found_count = 0;
static atomic_int g_found_lost = 0;   /* answers beyond MAX_FOUND */
static atomic_int g_search_ended = 0; /* VYXC_SEARCH_EVENT_END of the search that runs */
static int g_searches = 0;            /* numbered across the service's life */

static void VYXC_CALL on_search(int event, const vyxc_search_dev_info_t* dev) {
    if (event == VYXC_SEARCH_EVENT_END) {
        atomic_store(&g_search_ended, 1);
        return;
    }
    if (event != VYXC_SEARCH_EVENT_FOUND || !dev) return;
    const int count = atomic_load(&g_found_count);
    if (count == MAX_FOUND) {
        atomic_fetch_add(&g_found_lost, 1);
        return;
    }
    struct Found* found = &g_found[count];
    snprintf(found->eid, sizeof found->eid, "%s", dev->eid ? dev->eid : "");
    snprintf(found->ip, sizeof found->ip, "%s", dev->ip ? dev->ip : "");
    found->trans_port = dev->trans_port;
    atomic_store(&g_found_count, count + 1);
}

/* Whether `eid` is one of the comma-separated `list`. */
static int listed(const char* list, const char* eid) {
    const size_t length = strlen(eid);
    for (const char* item = list; *item;) {
        const char* comma = strchr(item, ',');
        const size_t item_length = comma ? (size_t)(comma - item) : strlen(item);
        if (length > 0 && item_length == length && strncmp(item, eid, length) == 0) return 1;
        if (!comma) break;
        item = comma + 1;
    }
    return 0;
}

/* Whether one of the found answers is from `eid`. */
static int found_eid(const char* eid, int count) {
    for (int i = 0; i < count; ++i) {
        if (strcmp(g_found[i].eid, eid) == 0) return 1;
    }
    return 0;
}

/* Searches until one search finds exactly the devices of `wanted`, for `ms` at most: 0 when it did, else
 * the verdict's status. `seen` receives what the last search found, for the verdict. */
static int search_for(const char* wanted, int ms, char* seen, size_t seen_size) {
    const long long end = now_ms() + ms;
    const int before = g_searches;
    while (now_ms() < end) {
        atomic_store(&g_found_count, 0);
        atomic_store(&g_search_ended, 0);
        const int result = vyxc_search_device(0, 500);
        const int searches = ++g_searches;
        if (result != 0) return verdict(0, "search %d did not start (%d)", searches, result);
        /* The end comes on the first pass of the worker after the search's time. */
        for (int waited = 0; !atomic_load(&g_search_ended); waited += 10) {
            if (waited > 5000) return verdict(0, "search %d never ended", searches);
            sleep_ms(10);
        }
        const int count = atomic_load(&g_found_count);
        if (atomic_load(&g_found_lost) > 0)
            return verdict(0, "more than %d answers to one search", MAX_FOUND);
        size_t used = 0;
        seen[0] = '\0';
        int all = 1;
        for (int i = 0; i < count; ++i) {
            const struct Found* found = &g_found[i];
            printf("lab_client: search %d found %s at %s, port %u\n", searches, found->eid, found->ip,
                   found->trans_port);
            if (!listed(wanted, found->eid))
                return verdict(0, "search %d found %s at %s, which it should not see", searches, found->eid,
                               found->ip);
            if (used < seen_size) {
                used += (size_t)snprintf(seen + used, seen_size - used, "%s%s at %s", used ? ", " : "",
                                         found->eid, found->ip);
            }
        }
        fflush(stdout);
        for (const char* item = wanted; *item;) {
            const char* comma = strchr(item, ',');
            char eid[32];
            snprintf(eid, sizeof eid, "%.*s", comma ? (int)(comma - item) : (int)strlen(item), item);
            all = all && found_eid(eid, count);
            if (!comma) break;
            item = comma + 1;
        }
        if (all) return 0;
    }
    return verdict(0, "%d searches in %d ms did not find all of %s; the last found %s", g_searches - before,
                   ms, wanted, seen[0] ? seen : "nothing");
}

/* Waits for the file, and resets the kit at once; `reset_ms` is when. */
static int reset_after(const char* path, long long* reset_ms) {
    printf("lab_client: waiting for %s\n", path);
    fflush(stdout);
    for (int waited = 0; access(path, F_OK) != 0; waited += 10) {
        if (waited > 20000) return verdict(0, "%s never came", path);
        sleep_ms(10);
    }
    *reset_ms = now_ms();
    const int result = vyxc_reset_sdk();
    return result == 0 ? 0 : verdict(0, "the reset failed (%d)", result);
}

static int search(const struct Options* options) {
    vyxc_enable_upnp(0);
    int result = vyxc_init_sdk(".", 0, "vyx lab", 1, "");
    if (result != 0) return verdict(0, "the kit does not start (%d)", result);
    vyxc_enable_log(options->log_dir ? VYXC_LOG_DEBUG : VYXC_LOG_NONE, options->log_dir, VYXC_LOG_NONE);
    char first[512], then[512];
    result = vyxc_start_search_device_service(0, options->search_port, options->adapter, on_search);
    if (result != 0) {
        result = verdict(0, "the search service does not start (%d)", result);
    } else if ((result = search_for(options->find, 5000, first, sizeof first)) != 0) {
    } else if (!options->then_find) {
        result = verdict(1, "found %s%s%s", first, options->adapter ? " on the adapter " : "",
                         options->adapter ? options->adapter : "");
    } else {
        printf("lab_client: waiting for the addresses to change\n");
        fflush(stdout);
        const long long changed = now_ms();
        if ((result = search_for(options->then_find, 25000, then, sizeof then)) != 0) {
        } else if (!options->reset_after) {
            result = verdict(1, "found %s, then %s, %lld ms after the wait began", first, then,
                             now_ms() - changed);
        } else {
            const long long found_ms = now_ms() - changed;
            long long reset_ms = 0;
            if ((result = reset_after(options->reset_after, &reset_ms)) == 0 &&
                (result = search_for(options->then_find, 5000, then, sizeof then)) == 0) {
                result = verdict(
                    1, "found %s, then %s, %lld ms after the wait began, and again %lld ms after a reset",
                    first, then, found_ms, now_ms() - reset_ms);
            }
        }
    }
    vyxc_stop_search_device_service();
    vyxc_release_sdk();
    return result;
}

int main(int argc, char** argv) {
    struct Options options;
    char kvr_host[256];
    const int wrong = parse(argc, argv, &options, kvr_host, sizeof kvr_host);
    if (wrong) return wrong;
    if (options.search_port) return search(&options);
    if (read_clip(options.clip) != 0) return usage("the clip cannot be read");

    const char* hosts[] = {options.kvr_host};
    const vyxc_kvr_info_t directory = {hosts, 1, (uint32_t)options.kvr_port};
    if (vyxc_set_client_kvr(&directory, options.trans_mode) != 0) return usage("the directory is refused");
    vyxc_enable_upnp(options.upnp);
    int result = vyxc_init_sdk(".", options.trans_port, options.upnp_desc, 1, "");
    if (result != 0) return verdict(0, "the kit does not start (%d)", result);
    vyxc_enable_log(options.log_dir ? VYXC_LOG_DEBUG : VYXC_LOG_NONE, options.log_dir, VYXC_LOG_NONE);
    vyxc_register_callbacks(on_connect);
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    vyxc_stream_init_module(on_stream_event, on_stream_data);

    /* The directory names the servers that find the device: wait for its first answer. */
    for (int ms = 0; ms < 10000 && !vyxc_get_region_name(); ms += 10) sleep_ms(10);
    g_started_ms = now_ms();
    const int conn = vyxc_connect_by_quelbrix(options.eid, options.user, options.password, 0, options.flags);
    int stream = -1;
    if (conn < 0) {
        result = verdict(0, "cannot connect (%d)", conn);
    } else if ((result = wait_for(&g_login, 20000)) != 0) {
        result = verdict(0, "the login failed (%d)", result);
    } else if ((stream = vyxc_stream_open(conn, 1, 1, 0, 0)) < 0) {
        result = verdict(0, "cannot open the live stream (%d)", stream);
    } else if ((result = wait_for(&g_start, 10000)) != 0) {
        result = verdict(0, "the camera refused the live stream (%d)", result);
    } else {
        const long long end = atomic_load(&g_login_ms) + options.seconds * 1000LL;
        while (now_ms() < end && !atomic_load(&g_disconnected) && !atomic_load(&g_stopped)) sleep_ms(20);
        result = judge(&options);
    }

    if (stream >= 0) vyxc_stream_close(conn, stream);
    if (conn >= 0) vyxc_close_conn(conn);
    vyxc_stream_release_module();
    vyxc_release_sdk();
    free(g_clip);
    return result;
}
