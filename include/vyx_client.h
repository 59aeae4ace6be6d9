/* VyxAdk: a client kit for networked cameras and recorders.
 *
 * This header is C99 and C++. Functions and callbacks are cdecl, and records have natural alignment.
 * Whatever a callback is handed by pointer is valid only during that call. Every export returns at once
 * unless its comment says that it blocks or waits.
 *
 * Calling order
 *   1. Settings that may come first: vyxc_set_mtu, vyxc_enable_upnp, vyxc_set_client_kvr,
 *      vyxc_set_mts_info. They may also be changed at any time later. A release keeps the segment size,
 *      the UPnP flag and both server lists, and the choice of configuration file; it sets the cloud's
 *      transport back to VYXC_TRANS_UDP and forgets that UDP to the cloud was found blocked.
 *   2. vyxc_init_sdk. It forgets every callback, cipher, module and client description that was given
 *      before, and sets the log back to standard output at every level.
 *   3. Then: vyxc_enable_log if wanted, vyxc_register_callbacks, vyxc_encrypt_config (before connecting
 *      to a device that encrypts: no cipher is installed otherwise), vyxc_set_client_info, and the
 *      modules' init calls.
 *   4. Connections and their services.
 *   5. vyxc_release_sdk, which closes what is still open. Step 2 may follow again.
 *
 * Promises to the application
 *   1. vyxc_init_sdk and vyxc_release_sdk are called from one application thread, never from a
 *      callback, and while no other application thread is inside an export. Every other export may be
 *      called from any thread and from inside any callback, closing the very stream or connection
 *      included, and never deadlocks. (A blocking call made inside a callback holds up that worker, and
 *      may run into its own time-out.)
 *   2. The callbacks of one connection never run in parallel.
 *   3. Once vyxc_close_conn, a module's release or vyxc_release_sdk has returned, no callback for it
 *      starts. Called from an application thread they also wait for a callback that is running; called
 *      from a callback they never wait, and the teardown finishes after it returns. Closing a stream only
 *      asks: its stop callbacks still follow.
 *   4. A call that returns an error raises no callback.
 *   5. An unknown handle, a null pointer where one is required, or a call that needs the kit before init
 *      fails harmlessly: VYXC_ERR_INVALID_PARAM for the pointer (except vyxc_verify_eid and
 *      vyxc_get_eid_info, which give -1 for it as for every fault), VYXC_ERR_NOT_READY for the kit, or
 *      nothing for a call that returns nothing. An id may be given out again 10 s after its connection or
 * stream has ended. No exception leaves an export or a thread.
 *   6. The host keeps its process: its rand, its new, its signals and its exit are untouched.
 *
 * Errors are negative VYXC_ERR_* codes; vyxc_* calls that return an int give 0, an id or a count on
 * success. A text given to the kit is copied before the call returns; a record the kit returns is freed
 * by the vyxc_free_* call named beside it.
 *
 * The configuration file
 *   An installation may override a few settings in an ini file: "vyxoral.ini" in the current directory,
 *   else "/etc/conf.d/telvanor/vyxoral.ini". Which of the two exists (or that neither does) is found at
 *   the kit's first read of a key and kept for the life of the process, releases included; the chosen
 *   file is read anew for each key. The keys that act, each read as vyxc_init_sdk starts the kit:
 *     [core] udt_mss                      the reliable-UDP segment size, over vyxc_set_mtu
 *     [core] conn_worker_thread_conn_num  connections per worker thread, at most and by default 64
 *     [adk]  udt_recv_buf, udt_send_buf   each reliable-UDP connection's buffers in bytes (131072)
 *     [adk]  kvr_addr                     a host, written over the first directory server of the list
 *                                         (vyxc_set_client_kvr); empty or over VYXC_MAX_HOST: ignored
 *   A number counts only when its text starts with a decimal digit, and is then the number that its
 *   leading digits give ("12ab" is 12; a larger one than an int holds is the largest int). A value of
 *   more than 31 characters, a negative number, a leading blank, letters or 0 leave the setting as it
 *   was. [adk] trans_port, when set, is the trans port whatever vyxc_init_sdk is given. [adk]
 *   log_serv_peer is the one IPv4 address from which a diagnostic tool may register on UDP port 16413
 *   for the kit's log lines; unset, or anything but such an address, it is 127.0.0.1, the local host.
 */
#ifndef VYX_CLIENT_H
#define VYX_CLIENT_H

#include <stdint.h>

#if defined(_WIN32)
#define VYXC_CALL __cdecl
#ifdef VYXC_BUILDING
#define VYXC_API __declspec(dllexport)
#else
#define VYXC_API __declspec(dllimport)
#endif
#else
#define VYXC_CALL
#define VYXC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes. Zero, an id or a count is success. ---- */

enum {
    VYXC_OK = 0,
    VYXC_ERR_FAILED = -1,
    VYXC_ERR_INVALID_PARAM = -2,
    VYXC_ERR_INVALID_HANDLE = -3,
    VYXC_ERR_USER_ABORT = -4,
    VYXC_ERR_PARSE_ADDR = -5,
    VYXC_ERR_CREATE_SOCKET = -6,
    VYXC_ERR_SYSTEM_CALL = -7,
    VYXC_ERR_CONNECT_TIMEOUT = -8,
    VYXC_ERR_CONNECT_FAILED = -9,
    VYXC_ERR_USER_VERIFY = -10,
    VYXC_ERR_CONNECTION_ABORT = -11,
    VYXC_ERR_NO_MEMORY = -12,
    VYXC_ERR_TIMEOUT = -13,
    VYXC_ERR_ALLOC_CONTEXT = -14,
    VYXC_ERR_START_THREAD = -15,
    VYXC_ERR_INIT_RESOURCES = -16,
    VYXC_ERR_NOT_READY = -17,
    VYXC_ERR_SERIALIZE = -18,
    VYXC_ERR_PARSE_DATA = -19,
    VYXC_ERR_SEND = -20,
    VYXC_ERR_RECV = -21,
    VYXC_ERR_BIND_ADDR = -22,
    VYXC_ERR_BIND_SERVICE = -23,
    VYXC_ERR_REPEAT_CALL = -24,
    VYXC_ERR_INVALID_UOID = -25,
    VYXC_ERR_INVALID_EID = -26,
    VYXC_ERR_DEVICE_OFFLINE = -27,
    VYXC_ERR_SERVER = -28,
    VYXC_ERR_PEER_NOT_READY = -29,
    VYXC_ERR_PEER_NO_RESOURCE = -30,
    VYXC_ERR_ONLINE_REJECTED = -31,
    VYXC_ERR_ONLINE_ABORTED = -32,
    VYXC_ERR_OPEN_FILE = -33,
    VYXC_ERR_OVER_LIMIT = -34,
    VYXC_ERR_RELAY_DURATION = -35,
    VYXC_ERR_NO_SUCH_STREAM = -36,
    VYXC_ERR_NO_DEVICE_INFO = -37,
    VYXC_ERR_ENCRYPT_TYPE = -38,
    VYXC_ERR_VOD_BUFFER_LIMIT = -39,
    VYXC_ERR_PROTOCOL_UNSUPPORTED = -40,
    VYXC_ERR_PERMISSION_DENIED = -1001,
    VYXC_ERR_SERVICE_OCCUPIED = -1002
};

/* ---- Log levels. ALL and NONE serve as thresholds only. ---- */

enum {
    VYXC_LOG_ALL = 0,
    VYXC_LOG_DEBUG = 1,
    VYXC_LOG_INFO = 2,
    VYXC_LOG_NOTIFY = 3,
    VYXC_LOG_WARNING = 4,
    VYXC_LOG_ERROR = 5,
    VYXC_LOG_NONE = 6
};

/* ==== Lifecycle and settings ==== */

/* Starts the kit. `work_dir` holds the kit's files (the server directory's cache, the connection
 * statistics) and is made when missing; null counts as "", which puts them in the root directory.
 * `trans_port` is the local UDP port for the cloud, 0 for one drawn at random. `upnp_desc` names the
 * port mappings made on the gateway; null is "". `client_type` is sent to every device at login.
 * `country_code` (null: none) is handed to the directory servers.
 * Returns 0, or: VYXC_ERR_REPEAT_CALL when the kit is started already (nothing changes);
 * VYXC_ERR_FAILED when the network layer or its name resolver cannot start; VYXC_ERR_INVALID_PARAM for
 * a work directory too long for its files; VYXC_ERR_CREATE_SOCKET when the trans port cannot be opened
 * (a port of 0 tries five drawn from 30000..59999); VYXC_ERR_START_THREAD or VYXC_ERR_INIT_RESOURCES;
 * VYXC_ERR_NO_MEMORY, or VYXC_ERR_FAILED, when the start failed on a lack of memory or on another
 * exception. After an error the kit is released, and a later call may succeed.
 * Blocks while it starts threads. From the lifecycle thread only (promise 1). */
VYXC_API int VYXC_CALL vyxc_init_sdk(const char* work_dir, int trans_port, const char* upnp_desc,
                                     int client_type, const char* country_code);

/* Stops the kit: closes every connection and stream that is still open, with no callback after it
 * returns, and turns the kit's log off. Harmless when the kit is not started, and ignored when called
 * from a callback. Blocks until the kit's threads have stopped. From the lifecycle thread only
 * (promise 1). */
VYXC_API void VYXC_CALL vyxc_release_sdk(void);

/* Reopens the kit's UDP port for the cloud after a change of network, on the port it had or, when that
 * is taken, one of the next four. A connection by device id that is still being found ends with a
 * VYXC_EVENT_CONNECT of VYXC_ERR_CONNECT_FAILED, raised on one of the kit's threads after this returns.
 * Returns 0, also before init, where it does nothing; VYXC_ERR_CREATE_SOCKET when no port could be
 * opened, in which case connections by id fail with VYXC_ERR_NOT_READY until a later reset succeeds;
 * VYXC_ERR_REPEAT_CALL, changing nothing, when called from a callback.
 * From the lifecycle thread only (promise 1). */
VYXC_API int VYXC_CALL vyxc_reset_sdk(void);

/* "VyxAdk v<version>  <build date> <build time>". The same static text on every call; never freed. */
VYXC_API const char* VYXC_CALL vyxc_get_version(void);

/* Where the log goes. `file_level` and `stdout_level` are the lowest VYXC_LOG_* levels written to a
 * daily file in `log_dir` and to standard output; VYXC_LOG_NONE writes nothing. `log_dir` is made when
 * missing, which touches the file system; a null one, or one that cannot be used, turns the file off.
 * vyxc_init_sdk sets standard output at VYXC_LOG_ALL and no file, so call this after it. */
VYXC_API void VYXC_CALL vyxc_enable_log(int file_level, const char* log_dir, int stdout_level);

/* The segment size of reliable-UDP connections made from now on; 0 or less keeps the transport's own.
 * The default is VYXC_DEFAULT_MTU. A release keeps it; the key udt_mss of the configuration file, when
 * set, replaces it at every start of the kit, so that a size set before vyxc_init_sdk then gives way. */
VYXC_API void VYXC_CALL vyxc_set_mtu(int mtu);

enum { VYXC_DEFAULT_MTU = 1200 };

/* Nonzero maps the trans port on the gateway by UPnP, and keeps the mapping up; 0 stops doing so.
 * On by default. Returns `enable`. */
VYXC_API int VYXC_CALL vyxc_enable_upnp(int enable);

/* The ciphers of encrypted sessions, for every connection made afterwards. Each is a vyxc_crypt_proc_t
 * (see the ciphers below, whose type this spells out); vyxc_default_encrypt_proc and
 * vyxc_default_decrypt_proc will do. Null leaves that direction without a cipher, and a login that
 * needs one fails. Forgotten by vyxc_init_sdk. */
VYXC_API void VYXC_CALL
vyxc_encrypt_config(int(VYXC_CALL* encrypt_proc)(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                                 int in_len, uint8_t* out, int out_cap),
                    int(VYXC_CALL* decrypt_proc)(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                                 int in_len, uint8_t* out, int out_cap));

/* A list of servers. `hosts` holds `count` host names or numeric addresses. */
typedef struct vyxc_kvr_info_t {
    const char** hosts;
    int count;
    uint32_t port;
} vyxc_kvr_info_t;

/* At most this many servers in a vyxc_kvr_info_t or vyxc_mts_info_t. A longer host is cut to
 * VYXC_MAX_HOST characters. */
enum { VYXC_MAX_SERVERS = 6, VYXC_MAX_HOST = 255 };

/* How the kit reaches the cloud's servers. */
enum {
    VYXC_TRANS_UDP = 1, /* 0 is taken as this too, and so is any value but the two below */
    VYXC_TRANS_TCP = 2,
    VYXC_TRANS_UDP_THEN_TCP = 3
};

/* The directory servers that the cloud is entered by, in the order they are tried, and the transport
 * to the cloud's servers. `info->port` 0 is VYXC_DEFAULT_KVR_PORT. Replaces the built-in list for the
 * life of the process, releases included; made before vyxc_init_sdk, the first query uses it. The key
 * kvr_addr of the configuration file, when set, replaces the first host at each vyxc_init_sdk.
 * `trans_mode` 0 is stored as VYXC_TRANS_UDP; any other value is stored as it is given, and one that is
 * neither VYXC_TRANS_TCP nor VYXC_TRANS_UDP_THEN_TCP acts as VYXC_TRANS_UDP. Unlike the list, the
 * transport does not outlast a release, which sets it back to VYXC_TRANS_UDP.
 * Returns 0, or VYXC_ERR_INVALID_PARAM, with nothing changed, for a null `info` or `hosts`, a `count`
 * outside 1..VYXC_MAX_SERVERS or a null host. */
VYXC_API int VYXC_CALL vyxc_set_client_kvr(const vyxc_kvr_info_t* info, int trans_mode);

enum { VYXC_DEFAULT_KVR_PORT = 35553 };

/* Media servers to relay through. A port of 0 or less is not given. */
typedef struct vyxc_mts_info_t {
    const char** hosts;
    int count;
    int udp_port;
    int tcp_port;
} vyxc_mts_info_t;

/* The media servers that every connection by device id asks for. May be made at any time.
 * Returns 0, or VYXC_ERR_INVALID_PARAM, with nothing changed, as vyxc_set_client_kvr. */
VYXC_API int VYXC_CALL vyxc_set_mts_info(const vyxc_mts_info_t* info);

/* The application's description of itself, sent with the connection statistics. */
typedef struct vyxc_client_info_t {
    uint32_t app_type;
    const char* app_dev_id; /* may be null */
    const char* username;   /* may be null */
    const char* app_name;
    const char* app_version;
    const char* app_model;
    uint32_t os_platform;
    const char* os_version;
    uint32_t net_type;
    const char* isp_name; /* may be null */
} vyxc_client_info_t;

/* Stores the application's description of itself. The texts are copied; a null text is left out. Replaces
 * what an earlier call gave. Forgotten by vyxc_release_sdk. Returns 0, VYXC_ERR_INVALID_PARAM for a null
 * `info`, or VYXC_ERR_NOT_READY before vyxc_init_sdk. */
VYXC_API int VYXC_CALL vyxc_set_client_info(const vyxc_client_info_t* info);

/* ==== end of lifecycle and settings ==== */

/* ==== Connections, user data and the device directory ==== */

/* A device's description of itself. Where the device sent it, in a connect event or from
 * vyxc_cmd_get_dev_info, a text that it did not send is empty; in the cloud's records of vyxc_get_dev_info
 * such a text is null. */
typedef struct vyxc_dev_info_t {
    const char* eid;
    const char* name;
    uint32_t dev_type;
    uint32_t dev_sub_type;
    uint32_t channel_num;
    uint32_t sub_stream_num;
    const char* property;
} vyxc_dev_info_t;

/* The `type` of a connect event. */
enum {
    VYXC_EVENT_CONNECT = 1,      /* the transport failed, or the login ended, well or not */
    VYXC_EVENT_ACCEPT = 2,       /* the peer's login ended, on a connection without user or password */
    VYXC_EVENT_DISCONNECTED = 3, /* a connection that was logged in has ended */
    VYXC_EVENT_DIRECT_PATH = 4   /* the connection has left its relay */
};

/* The bits of a connect event's `ctype`. */
enum {
    VYXC_CTYPE_TCP = 1, /* clear: reliable UDP */
    VYXC_CTYPE_RELAYED = 2
};

/* Reports what happens to a connection. `ec` is 0 or an error code and `em` its text, `host` is the
 * peer as "address:port", and `dev_info` is null until the device has sent it. `dev_arg` is the device
 * value that the connection holds from its login: the peer's client type on the accepting side
 * (VYXC_EVENT_ACCEPT), 0 on the connecting side, and 0 before any login. Runs on one of the kit's threads
 * and should not block for long. */
typedef void(VYXC_CALL* vyxc_connect_event_proc_t)(int conn, int type, int ctype, int ec, const char* em,
                                                   const char* host, int dev_arg,
                                                   const vyxc_dev_info_t* dev_info);

/* Where connect events go; null sends them nowhere. Forgotten by vyxc_init_sdk, so call it after. */
VYXC_API void VYXC_CALL vyxc_register_callbacks(vyxc_connect_event_proc_t proc);

/* The `proto` bits of vyxc_connect_by_hostname. */
enum {
    VYXC_PROTO_TCP = 0,
    VYXC_PROTO_UDT = 1 /* reliable UDP */
};

/* The `encrypt` of vyxc_connect_by_hostname. */
enum {
    VYXC_ENCRYPT_ASK = 0, /* as the device says; any value but the two below means this */
    VYXC_ENCRYPT_OFF = 1,
    VYXC_ENCRYPT_ON = 2
};

/* Connects to a device at `host` (a name or a numeric address) and `port`, and logs in with `user` and
 * `pwd`. Unless both user and password are given, the device is the one that logs in, and the outcome
 * is a VYXC_EVENT_ACCEPT.
 * Returns the connection's id at once; the outcome follows as a connect event: VYXC_EVENT_CONNECT with
 * 0, a transport error (VYXC_ERR_PARSE_ADDR, VYXC_ERR_CREATE_SOCKET, VYXC_ERR_SYSTEM_CALL,
 * VYXC_ERR_CONNECT_TIMEOUT, VYXC_ERR_CONNECT_FAILED) or the login's (VYXC_ERR_USER_VERIFY,
 * VYXC_ERR_ENCRYPT_TYPE, ...). Call vyxc_close_conn for every id, also after an error event.
 * Errors, with no event and no connection: VYXC_ERR_INVALID_PARAM for a null host, VYXC_ERR_NOT_READY
 * before init, VYXC_ERR_ALLOC_CONTEXT when no connection can be made, VYXC_ERR_START_THREAD.
 * `reserved` is only logged; the password never is. */
VYXC_API int VYXC_CALL vyxc_connect_by_hostname(const char* host, int port, const char* user, const char* pwd,
                                                int proto, int encrypt, int reserved);

/* The `flags` of vyxc_connect_by_quelbrix. */
enum {
    VYXC_CONNECT_NO_NAT = 1,       /* a relayed connection does not look for a direct path */
    VYXC_CONNECT_NO_LAN_PROBE = 2, /* the device's LAN addresses are not tried */
    VYXC_CONNECT_TCP = 4,          /* the cloud and the relay over TCP from the start */
    VYXC_CONNECT_EXCELLENT_MTS = 8 /* ask for the best relay */
};

/* Connects to the device with the 12-character id `eid`, wherever it is: the cloud finds it, and the
 * connection goes through a relay or over the LAN. Returns the connection's id at once; the outcome
 * follows as a connect event: VYXC_EVENT_CONNECT with 0, the login's error, or the cloud's:
 * VYXC_ERR_CONNECT_TIMEOUT (no server answered), VYXC_ERR_DEVICE_OFFLINE, VYXC_ERR_SERVER,
 * VYXC_ERR_PROTOCOL_UNSUPPORTED (VYXC_CONNECT_TCP and a device without TCP). Call vyxc_close_conn for
 * every id. Errors, with no event and no connection: VYXC_ERR_INVALID_PARAM for a null text,
 * VYXC_ERR_NOT_READY before init or while the kit's UDP port is closed, VYXC_ERR_INVALID_EID,
 * VYXC_ERR_ALLOC_CONTEXT when no connection can be made or 4096 are being found at once.
 * `option` is only logged; the password never is. */
VYXC_API int VYXC_CALL vyxc_connect_by_quelbrix(const char* eid, const char* user, const char* pwd,
                                                int option, int flags);

/* Closes the connection and its streams, and frees its id. Any thread, any callback (promise 3). From an
 * application thread it waits for a callback of the connection that is running, and for the thread that
 * sets the connection up, for at most 5 s; from a callback it does not wait. An unknown or closed id is
 * only logged. */
VYXC_API void VYXC_CALL vyxc_close_conn(int conn);

/* The application's own pointer on a connection or a stream, which the kit never reads. It stays until
 * the connection or stream ends. `locked` is accepted with either value, from anywhere.
 * The setters return 0, VYXC_ERR_INVALID_HANDLE for an unknown connection or stream, or
 * VYXC_ERR_NOT_READY before init; vyxc_set_stream_user_data also gives VYXC_ERR_NOT_READY for a
 * connection that has no session yet. The getters return the pointer, or null for all of these. */
VYXC_API int VYXC_CALL vyxc_set_conn_user_data(int conn, void* user_data, int locked);
VYXC_API void* VYXC_CALL vyxc_get_conn_user_data(int conn, int locked);
VYXC_API int VYXC_CALL vyxc_set_stream_user_data(int conn, int stream, void* user_data, int locked);
VYXC_API void* VYXC_CALL vyxc_get_stream_user_data(int conn, int stream, int locked);

/* The name of the region that the directory servers placed this client in, or null while none is
 * known. The text is the kit's own buffer, which a new region name overwrites in place: copy it at once,
 * and know that a copy made while the name changes may mix the old name with the new. */
VYXC_API const char* VYXC_CALL vyxc_get_region_name(void);

/* ==== end of connections ==== */

/* ==== Device records and online status from the cloud ==== */

/* Both queries below ask the cloud's servers about devices by id, without connecting to them. Each
 * blocks the calling thread until every device is answered for or the servers have had their time (a
 * server that does not answer is given up on after seconds, and another may be asked), and may be called
 * from any thread, several at a time. A device id without region is looked for in every region. Both
 * return VYXC_ERR_INVALID_PARAM for a count below 1 or a null pointer, VYXC_ERR_INVALID_EID when any id
 * is not valid (nothing is asked then), VYXC_ERR_NOT_READY before vyxc_init_sdk, VYXC_ERR_NO_MEMORY,
 * VYXC_ERR_INIT_RESOURCES or VYXC_ERR_SYSTEM_CALL. After an error `out` holds a count of 0 and a null
 * list, which the free call accepts. A device named twice is one device: each copy gets its answer, and
 * it counts once. */

/* One record for each id asked, in their order. */
typedef struct vyxc_dev_info_list_t {
    int count;
    vyxc_dev_info_t* list;
} vyxc_dev_info_list_t;

/* The records of the devices from the info servers of their regions. A record that no server answered
 * for keeps its id, null texts and zero numbers; in an answered record a text the server left out is
 * null as well. Returns the number of devices answered for, or an error; also VYXC_ERR_NOT_READY before
 * the kit has learnt the cloud's regions from its directory servers. */
VYXC_API int VYXC_CALL vyxc_get_dev_info(int count, const char** eids, vyxc_dev_info_list_t* out);
/* Frees what vyxc_get_dev_info filled in and sets the list to null; `count` stays. Null, or a list with a
 * count of 0, is left alone. */
VYXC_API void VYXC_CALL vyxc_free_dev_info(vyxc_dev_info_list_t* list);

typedef struct vyxc_dev_online_status_item_t {
    const char* eid;
    int online; /* 1 when a server listed the device as online, else 0 */
} vyxc_dev_online_status_item_t;

/* One item for each id asked, in their order. */
typedef struct vyxc_dev_online_status_t {
    int count;
    vyxc_dev_online_status_item_t* items;
} vyxc_dev_online_status_t;

/* Which of the devices are online, as the device-index servers of their regions say: over UDP, or over
 * TCP once UDP to the cloud has been found blocked. Waits at most 10 s (UDP) or 15 s (TCP) for answers,
 * and as long again for ids without region that their own region's servers did not list. Returns the
 * number of devices online, or an error; also VYXC_ERR_PARSE_ADDR when a server's name cannot be
 * resolved, VYXC_ERR_SEND, VYXC_ERR_CREATE_SOCKET or VYXC_ERR_BIND_SERVICE. */
VYXC_API int VYXC_CALL vyxc_get_dev_online_status(int count, const char** eids,
                                                  vyxc_dev_online_status_t* out);
/* Frees what vyxc_get_dev_online_status filled in and sets the items to null; `count` stays. Null is
 * ignored. */
VYXC_API void VYXC_CALL vyxc_free_dev_online_status(vyxc_dev_online_status_t* result);

/* ==== end of device records and online status ==== */

/* ==== Devices on the local networks ==== */

/* Without any server, the kit can find devices on the local networks and read or replace a device's own
 * list of directory servers. The search service owns one UDP socket (broadcast on) and one TCP listener
 * for every address of the machine, loopback included, all on one local port, and rebuilds them when
 * the addresses change and at vyxc_reset_sdk. vyxc_release_sdk stops it. */

/* A device that answered a search. Texts the device did not send are empty; so are the fields of a
 * device that sent no description of itself, beyond its id, address and port. */
typedef struct vyxc_search_dev_info_t {
    const char* eid;
    const char* name;
    uint32_t dev_type;
    uint32_t dev_sub_type;
    uint32_t channel_num;
    uint32_t sub_stream_num;
    const char* props;
    const char* ip; /* the numeric address it answered from, without an IPv6 scope */
    uint32_t trans_port;
} vyxc_search_dev_info_t;

/* The `event` of a search callback. */
enum {
    VYXC_SEARCH_EVENT_FOUND = 0, /* `dev` is a device that answered */
    VYXC_SEARCH_EVENT_END = 1    /* the search has run its time; `dev` is null */
};

/* Runs on the kit's client worker thread; `dev` is valid only during the call. A device that answers
 * several times, or on several networks, is reported each time. */
typedef void(VYXC_CALL* vyxc_search_proc_t)(int event, const vyxc_search_dev_info_t* dev);

/* Starts the search service with its sockets on `local_port` (0: one of the system's choosing for each
 * socket), asking devices on `device_port`, on the adapters whose hardware address is `adapter_mac`
 * ("00-1a-2b-3c-4d-5e", either case; null or "": all). `search_proc` may be null. A service that runs
 * is stopped first. Returns 0, VYXC_ERR_INVALID_PARAM for a port out of range or a `device_port` of 0,
 * VYXC_ERR_NOT_READY before vyxc_init_sdk, or VYXC_ERR_CREATE_SOCKET when a socket cannot be made or
 * bound (the local port taken, say). */
VYXC_API int VYXC_CALL vyxc_start_search_device_service(int local_port, int device_port,
                                                        const char* adapter_mac,
                                                        vyxc_search_proc_t search_proc);

/* Stops the service. Harmless when it is stopped; may be called from inside the search callback. Called
 * from an application thread it waits for a search callback that is running; once it has returned, none
 * starts. */
VYXC_API void VYXC_CALL vyxc_stop_search_device_service(void);

/* Asks every device on the machine's IPv4 networks, by broadcast, for devices of `type` (0: of any
 * type). Answers are reported for `timeout_ms` (at least 200 ms), then VYXC_SEARCH_EVENT_END follows.
 * Returns 0, VYXC_ERR_NOT_READY while the service is stopped, VYXC_ERR_REPEAT_CALL while a search runs,
 * VYXC_ERR_SEND when no socket could broadcast. */
VYXC_API int VYXC_CALL vyxc_search_device(int type, int timeout_ms);

/* As vyxc_search_device, but asks each address from `start_ip` to `end_ip` in turn: two numeric
 * addresses of one family, IPv4 at most 256 apart, IPv6 differing only in their last group, by at most
 * 256 (a last group below the start's asks nobody). VYXC_ERR_INVALID_PARAM for any other pair. */
VYXC_API int VYXC_CALL vyxc_scan_device(int type, const char* start_ip, const char* end_ip, int timeout_ms);

/* Replaces the directory servers of the device at `device_host` (a name or a numeric address, asked on
 * the service's device port) with `info`, and how it reaches them (VYXC_TRANS_*). A null `info->hosts`
 * with `count` and `port` 0 clears the device's list; otherwise `count` is 1..VYXC_MAX_SERVERS. The
 * user and password travel in the clear, as devices expect them: use it on a network you trust.
 * Blocks for up to 10 s to resolve the name and 5 s for the answer, and only the device asked can
 * answer; calls from several threads take turns. Returns 0; VYXC_ERR_USER_VERIFY when the device refuses
 * the user or password; VYXC_ERR_FAILED when it fails the request or does not answer;
 * VYXC_ERR_INVALID_PARAM for a null text or `info`, or a list as above; VYXC_ERR_NOT_READY while the
 * service is stopped, or when it stops during the call; VYXC_ERR_PARSE_ADDR when `device_host` does not
 * resolve; VYXC_ERR_SERIALIZE. Logs nothing. */
VYXC_API int VYXC_CALL vyxc_set_device_kvr(const char* device_host, const char* user, const char* pwd,
                                           const vyxc_kvr_info_t* info, int trans_mode);

/* Reads the device's directory servers into `out` and its way to them into `trans_mode_out`, as
 * vyxc_set_device_kvr asks, with the same errors (and VYXC_ERR_NO_MEMORY). On 0 `out` holds a list
 * (null hosts for an empty one) and the last port the device gave, and is freed with
 * vyxc_free_device_kvr_info; on an error it is left as it was. */
VYXC_API int VYXC_CALL vyxc_get_device_kvr_info(const char* device_host, const char* user, const char* pwd,
                                                vyxc_kvr_info_t* out, uint32_t* trans_mode_out);

/* Frees the hosts that vyxc_get_device_kvr_info filled in, and sets them to null and the count to 0.
 * Null is ignored. */
VYXC_API void VYXC_CALL vyxc_free_device_kvr_info(vyxc_kvr_info_t* info);

/* ==== end of devices on the local networks ==== */

/* ==== Device ids ==== */

/* What a device id carries. An id is twelve characters, each one of the upper-case symbols
 * "0123456789ABCDEFGHJKMNPQRSTVWXYZ": a version, two for field_a, two for the region, six for the
 * serial, and a check symbol. */
typedef struct vyxc_eid_info_t {
    uint32_t field_a;     /* 65..1023 */
    uint32_t region_code; /* 0 for a device without region, else 65..1023 */
    uint32_t serial;      /* 1..2^30-1 */
    uint32_t check_value; /* the value of the check symbol, 0..31 */
} vyxc_eid_info_t;

/* Checks that `eid` is a device id of a version that the kit reads, with fields in range and a matching
 * check symbol. Does not block. Returns 0 for a valid id, and -1 for anything else, null included. */
VYXC_API int VYXC_CALL vyxc_verify_eid(const char* eid);

/* Checks `eid` as vyxc_verify_eid does and decodes it into `out`. Does not block. Returns 0, or -1 when
 * the id is not valid or a pointer is null; `out` is then left as it was. */
VYXC_API int VYXC_CALL vyxc_get_eid_info(const char* eid, vyxc_eid_info_t* out);

/* ==== end of device ids ==== */

/* ==== Ciphers ==== */

/* The `type` of a cipher call. */
enum {
    VYXC_CRYPT_AES = 1, /* `key` is the session key */
    VYXC_CRYPT_RSA = 2  /* to encrypt, `key` is [BE32 n][modulus][BE32 e][public exponent] */
};

/* Encrypts or decrypts `in` into `out`, and returns the length of the output or -1. */
typedef int(VYXC_CALL* vyxc_crypt_proc_t)(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                          int in_len, uint8_t* out, int out_cap);

/* AES in ECB mode with PKCS#7 padding, or RSA with PKCS#1 v1.5 padding. Any other type, a negative
 * length or a missing buffer gives -1. */
VYXC_API int VYXC_CALL vyxc_default_encrypt_proc(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                                 int in_len, uint8_t* out, int out_cap);

/* The inverse of vyxc_default_encrypt_proc, for AES only: the kit never needs a private key. */
VYXC_API int VYXC_CALL vyxc_default_decrypt_proc(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                                 int in_len, uint8_t* out, int out_cap);

/* ==== end of ciphers ==== */

/* ==== Media modules: live stream, playback, download, two-way audio ==== */

/* Each module plays one kind of stream on a connection. It is registered with its init export, after
 * vyxc_init_sdk has returned 0, and stays registered until its release export or the next init or
 * release of the kit. A stream goes: open (an id is returned) -> a start event with the device's answer
 * -> frames -> a stop event; a start that the device refuses is closed by the module itself, and its
 * stop event still follows.
 *
 * Callbacks run on the thread that drives the connection; those of one connection never run in
 * parallel, and a slow one holds up the other connections of that thread. Any export but the kit's init
 * and release may be called from inside them, closing the very stream included. Once a release export
 * has returned, no callback of its module starts; called outside a callback it also waits for one that
 * is running, called from a callback it does not wait. A call that returns an error raises no callback.
 *
 * Errors common to the exports below: VYXC_ERR_NOT_READY (-17) before vyxc_init_sdk, after
 * vyxc_release_sdk, while the connection is not logged in, or for a stream that is not open yet or any
 * more; VYXC_ERR_INVALID_HANDLE (-3) for an unknown connection; VYXC_ERR_INVALID_PARAM (-2) for a
 * required pointer that is null, or a stream that the connection does not have; VYXC_ERR_SERIALIZE (-18)
 * when a request cannot be encoded. Exports that return nothing do nothing in those cases. None of them
 * waits on the network: a release export called from an application thread waits only for a callback
 * of its module that is running, as above, and every other export returns at once. */

/* A point in time, UTC. All seven fields 0 stands for no time, and travels as 0 seconds. */
typedef struct vyx_date_time_t {
    int32_t year;  /* such as 2019 */
    int32_t month; /* 1 to 12 */
    int32_t day;   /* 1 to 31 */
    int32_t hour;  /* 0 to 23 */
    int32_t minute;
    int32_t second;
    int32_t millisecond; /* not carried: times travel in whole seconds */
} vyx_date_time_t;

/* The `event` of a service event. */
enum {
    VYXC_SERVICE_EVENT_START = 0, /* the device's answer to an open: `ec` 0 or an error code */
    VYXC_SERVICE_EVENT_STOP = 1   /* the stream has ended: `ec` 0 */
};

/* Reports a stream's start and stop. At a start `info` is the text of `ec` ("" for 0), except for
 * two-way audio, where it is a vyxc_chat_audio_param_t. At a stop it is null, except for a download,
 * where it is "". */
typedef void(VYXC_CALL* vyxc_service_event_proc_t)(int conn, int stream, int event, int ec, const void* info);

/* The `frame_type` of a stream data callback, and the record that `frame` then points to. */
enum {
    VYXC_FRAME_STOPPED = 0,  /* the stream has ended; `frame` is null */
    VYXC_FRAME_METADATA = 1, /* vyxc_stream_metadata_t */
    VYXC_FRAME_VIDEO = 2,    /* vyxc_stream_video_frame_t */
    VYXC_FRAME_AUDIO = 3     /* vyxc_stream_audio_frame_t */
};

/* The `type` of a video frame that can be decoded on its own. Other values are the device's. */
enum { VYXC_VIDEO_KEY_FRAME = 1 };

/* What a stream carries. A field that the device did not send is 0. */
typedef struct vyxc_stream_metadata_t {
    uint32_t video_codec;
    uint32_t video_width;
    uint32_t video_height;
    uint32_t video_framerate; /* in 1/10000 frames per second */
    uint32_t audio_codec;
    uint32_t audio_channels;
    uint32_t audio_sample_rate;
    uint32_t audio_sample_bits;
    uint32_t duration;
    const uint8_t* user_defined; /* null when the device sent none */
    uint32_t user_defined_len;
} vyxc_stream_metadata_t;

typedef struct vyxc_stream_video_frame_t {
    uint32_t type; /* VYXC_VIDEO_KEY_FRAME, or as the device sends it */
    const uint8_t* data;
    uint32_t len;
    uint64_t timestamp; /* the device's */
} vyxc_stream_video_frame_t;

typedef struct vyxc_stream_audio_frame_t {
    const uint8_t* data;
    uint32_t len;
    uint64_t timestamp; /* the device's */
} vyxc_stream_audio_frame_t;

/* One frame of a live or playback stream. `frame` and the bytes it points to are valid only during the
 * call. */
typedef void(VYXC_CALL* vyxc_stream_data_proc_t)(int conn, int stream, int frame_type, const void* frame);

/* ---- Live stream ---- */

/* Registers the module. `event_proc` may be null. 0, or -2 for a null `data_proc`. */
VYXC_API int VYXC_CALL vyxc_stream_init_module(vyxc_service_event_proc_t event_proc,
                                               vyxc_stream_data_proc_t data_proc);
VYXC_API void VYXC_CALL vyxc_stream_release_module(void);

/* Asks the device for a channel's stream (both count from 1), optionally key frames only. The new
 * stream's id (> 0), or -2 for a channel or sub-stream below 1, -3, -17, -18, or the session's error.
 * A started stream that stays silent for 10 s is logged, and left open. */
VYXC_API int VYXC_CALL vyxc_stream_open(int conn, int channel, int sub_stream, int only_key_frame,
                                        int ie_enable);
/* Only asks: the stop callbacks follow. */
VYXC_API void VYXC_CALL vyxc_stream_close(int conn, int stream);
/* Asks the device for a key frame. 0, -3, -17, or the session's error. */
VYXC_API int VYXC_CALL vyxc_stream_insert_keyframe(int conn, int stream);
/* Switches between all frames and key frames only. 0, -3, -17, -18, or the session's error. */
VYXC_API int VYXC_CALL vyxc_stream_set_mode(int conn, int stream, int only_key_frame);

/* ---- Playback of a recorded file ---- */

/* As vyxc_stream_init_module. */
VYXC_API int VYXC_CALL vyxc_vod_init_module(vyxc_service_event_proc_t event_proc,
                                            vyxc_stream_data_proc_t data_proc);
VYXC_API void VYXC_CALL vyxc_vod_release_module(void);
/* Plays the device's file `path` from `start_pos` on. The stream's id, or -2 for a null path, -3, -17,
 * -18, or the session's error. */
VYXC_API int VYXC_CALL vyxc_vod_open(int conn, const char* path, uint32_t start_pos);
/* Only asks: the stop callbacks follow. */
VYXC_API void VYXC_CALL vyxc_vod_close(int conn, int stream);
/* 0, -3, -17, -18, or the session's error. */
VYXC_API int VYXC_CALL vyxc_vod_set_speed(int conn, int stream, int speed);
VYXC_API int VYXC_CALL vyxc_vod_skip_to(int conn, int stream, uint32_t pos);

/* ---- Playback of a channel from a point in time ---- */

/* As vyxc_stream_init_module. */
VYXC_API int VYXC_CALL vyxc_vod2_init_module(vyxc_service_event_proc_t event_proc,
                                             vyxc_stream_data_proc_t data_proc);
VYXC_API void VYXC_CALL vyxc_vod2_release_module(void);
/* The stream's id, or -2 for a null `start`, -3, -17, -18, or the session's error. */
VYXC_API int VYXC_CALL vyxc_vod2_open(int conn, int channel, const vyx_date_time_t* start);
/* Only asks: the stop callbacks follow. */
VYXC_API void VYXC_CALL vyxc_vod2_close(int conn, int stream);
/* 0, -3, -17, -18, or the session's error. */
VYXC_API int VYXC_CALL vyxc_vod2_set_speed(int conn, int stream, int speed);
/* 0, -2 for a null `pos`, -3, -17, -18, or the session's error. */
VYXC_API int VYXC_CALL vyxc_vod2_skip_to(int conn, int stream, const vyx_date_time_t* pos);

/* ---- Download ---- */

/* One package of a download. The module has acknowledged it to the device before the call. */
typedef struct vyxc_down_package_t {
    uint32_t pkg_id;
    const uint8_t* data;
    uint32_t len;
    uint64_t file_size;
    uint64_t send_pos;
} vyxc_down_package_t;

/* `pkg` is null when the download has ended, whoever ended it. */
typedef void(VYXC_CALL* vyxc_down_data_proc_t)(int conn, int stream, const vyxc_down_package_t* pkg);

/* As vyxc_stream_init_module, with a download's data callback. */
VYXC_API int VYXC_CALL vyxc_down_init_module(vyxc_service_event_proc_t event_proc,
                                             vyxc_down_data_proc_t data_proc);
VYXC_API void VYXC_CALL vyxc_down_release_module(void);
/* Downloads the device's file `path` from byte `start_pos` on. The stream's id, or -2 for a null path,
 * -3, -17, -18, or the session's error. */
VYXC_API int VYXC_CALL vyxc_down_open(int conn, const char* path, int start_pos);
/* Only asks: the stop callbacks follow. */
VYXC_API void VYXC_CALL vyxc_down_close(int conn, int stream);

/* ---- Two-way audio ---- */

/* The `info` of a two-way audio start event: the device's audio, all 0 when the start failed. */
typedef struct vyxc_chat_audio_param_t {
    uint32_t codec;
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t sample_bits;
} vyxc_chat_audio_param_t;

/* The device's audio; all arguments 0 when the stream has ended. */
typedef void(VYXC_CALL* vyxc_chat_data_proc_t)(int conn, int stream, const uint8_t* audio, uint32_t len,
                                               uint64_t timestamp);

/* As vyxc_stream_init_module, with two-way audio's data callback. */
VYXC_API int VYXC_CALL vyxc_chat_init_module(vyxc_service_event_proc_t event_proc,
                                             vyxc_chat_data_proc_t data_proc);
VYXC_API void VYXC_CALL vyxc_chat_release_module(void);
/* The stream's id, or -3, -17, -18, or the session's error. */
VYXC_API int VYXC_CALL vyxc_chat_open(int conn);
/* Only asks: the stop callbacks follow. */
VYXC_API void VYXC_CALL vyxc_chat_close(int conn, int stream);
/* Sends `len` bytes of audio, which are copied before the call returns. 0, or -2 for a null `audio`
 * with a nonzero `len`, -3, -17, -18, or the session's error. */
VYXC_API int VYXC_CALL vyxc_chat_write(int conn, int stream, const uint8_t* audio, uint32_t len,
                                       uint64_t timestamp);

/* ==== end of media modules ==== */

/* ==== Commands ==== */

/* Remote commands on a connection's system stream, and the device's own requests to the application.
 * The module is registered by vyxc_cmd_init_module after vyxc_init_sdk has returned 0. */

/* The numbers that the application's commands and notifications take. */
enum { VYXC_CMD_USER_FIRST = 1025, VYXC_CMD_USER_LAST = 2048 };

/* A notification or request that the device sent, with a command in VYXC_CMD_USER_FIRST..LAST. Runs on
 * the thread that drives the connection; `data` is valid only during the call. A remote call made from
 * here on the same connection cannot be answered while this runs, and ends with -13. */
typedef void(VYXC_CALL* vyxc_cmd_proc_t)(int conn, int command, const void* data, int len);

/* Which recordings a query asks for. */
typedef struct vyxc_rec_file_query_t {
    int channel;
    vyx_date_time_t start_time;
    vyx_date_time_t end_time;
} vyxc_rec_file_query_t;

/* A recording. A text that the device did not send is empty. */
typedef struct vyxc_rec_file_info_t {
    const char* name;
    const char* path;
    uint64_t file_size;
    vyx_date_time_t start_time;
    uint32_t duration;
    uint32_t rec_type;
} vyxc_rec_file_info_t;

typedef struct vyxc_rec_file_list_t {
    int count;
    vyxc_rec_file_info_t* list; /* null when count is 0 */
} vyxc_rec_file_list_t;

typedef struct vyxc_rec_file_date_t {
    int year;
    int month;
    int day;
} vyxc_rec_file_date_t;

typedef struct vyxc_rec_file_date_list_t {
    int count;
    vyxc_rec_file_date_t* list; /* null when count is 0 */
} vyxc_rec_file_date_list_t;

/* Bytes of a remote configuration, to the device or from it. */
typedef struct vyxc_remote_config_data_t {
    const void* data; /* null for none, and then len is not read */
    uint32_t len;
} vyxc_remote_config_data_t;

/* Registers `cmd_proc`, replacing an earlier one. 0, -2 for null (which also leaves none registered), or
 * -17 before vyxc_init_sdk. */
VYXC_API int VYXC_CALL vyxc_cmd_init_module(vyxc_cmd_proc_t cmd_proc);
/* Once it has returned cmd_proc is not called again; outside a callback it also waits for a call that
 * is running. */
VYXC_API void VYXC_CALL vyxc_cmd_release_module(void);

/* Sends a notification of `len` bytes of `data` (null sends none); the bytes are copied before the call
 * returns. Does not block. 0, or -3 for a command outside VYXC_CMD_USER_FIRST..LAST or an unknown
 * connection, -2 for a negative `len` or a null `data` with a positive one, -17, or the session's
 * error. */
VYXC_API int VYXC_CALL vyxc_cmd_send_notify(int conn, int command, const void* data, int len);
/* As vyxc_cmd_send_notify, but -2 unless `data` is set and `len` is 1 or more. `owned` changes nothing:
 * the bytes are always copied. */
VYXC_API int VYXC_CALL vyxc_cmd_send_notify2(int conn, int command, const void* data, int len, int owned);

/* The four remote calls below block the calling thread until the device answers, or for at most their
 * time-out. On success they fill `out`, which the application then owns until it hands it to the
 * matching free export. Their errors: -2 for a null pointer; -3; -17; -18; -13 when no answer came in
 * time; -4 when the connection closed meanwhile; the device's own error code; -1 when the device answered
 * with a positive code and nothing else; -19 for an answer that does not decode; -12 without memory, and
 * then `out` has null pointers and a count of 0. On any other error `out` is left as it was. */

/* The device's description of itself, within 5 s. -19 also when the answer has no description. */
VYXC_API int VYXC_CALL vyxc_cmd_get_dev_info(int conn, vyxc_dev_info_t* out);
/* Frees what vyxc_cmd_get_dev_info filled in and zeroes the record. Null is ignored. */
VYXC_API void VYXC_CALL vyxc_cmd_free_dev_info(vyxc_dev_info_t* info);

/* The recordings of a channel between two times, within about 5 s. */
VYXC_API int VYXC_CALL vyxc_cmd_get_rec_file_list(int conn, const vyxc_rec_file_query_t* query,
                                                  vyxc_rec_file_list_t* out);
/* Frees the list and sets it to null; `count` stays. Null is ignored. */
VYXC_API void VYXC_CALL vyxc_cmd_free_rec_file_list_result(vyxc_rec_file_list_t* result);

/* The days of a channel that have recordings between two times, within 5 s. */
VYXC_API int VYXC_CALL vyxc_cmd_get_rec_file_date_list(int conn, const vyxc_rec_file_query_t* query,
                                                       vyxc_rec_file_date_list_t* out);
/* Frees the list and sets it to null; `count` stays. Null is ignored. */
VYXC_API void VYXC_CALL vyxc_cmd_free_rec_file_date_list_result(vyxc_rec_file_date_list_t* result);

/* Sends configuration `command` with the bytes of `in` (none at all when its data is null, whatever its
 * len; data with len 0 sends an empty field), and waits up to `timeout_units` x 5 s for the device's
 * bytes: with fewer than 1 unit it does not wait, and gives -13. `out` is {null, 0} when the device sent
 * none. */
VYXC_API int VYXC_CALL vyxc_cmd_remote_config(int conn, int command, int timeout_units,
                                              const vyxc_remote_config_data_t* in,
                                              vyxc_remote_config_data_t* out);
/* Frees the bytes and sets `data` to null. Null is ignored. */
VYXC_API void VYXC_CALL vyxc_cmd_free_remote_config_result(vyxc_remote_config_data_t* result);

/* ==== end of commands ==== */

#ifdef __cplusplus
}
#endif

#endif /* VYX_CLIENT_H */
