/* VyxAdk: a client kit for networked cameras and recorders.
 *
 * This header is C99 and C++. Functions and callbacks are cdecl, and records have natural alignment.
 * Whatever a callback is handed by pointer is valid only during that call.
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

/* ==== end of lifecycle and settings ==== */

/* ==== Connections, user data and the device directory ==== */

/* A device's description of itself. A text that the device did not send is empty. */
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
 * peer as "address:port", and `dev_info` is null until the device has sent it. Runs on one of the kit's
 * threads and should not block for long. */
typedef void(VYXC_CALL* vyxc_connect_event_proc_t)(int conn, int type, int ctype, int ec, const char* em,
                                                   const char* host, int dev_arg,
                                                   const vyxc_dev_info_t* dev_info);

/* The application's description of itself, uploaded with the connection statistics. */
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

/* ==== end of connections ==== */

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

/* ==== end of media modules ==== */

/* ==== Commands ==== */

/* ==== end of commands ==== */

#ifdef __cplusplus
}
#endif

#endif /* VYX_CLIENT_H */
