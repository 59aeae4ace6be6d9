/*
 * Turns an error code into text in two stages: first a fixed table of the library's own codes,
 * then the platform's explanation for any other number. Table texts last as long as the program,
 * while a platform text is written into a buffer that each thread has for itself, so threads do
 * not overwrite each other's. A code that neither stage knows still gets a fixed text, which is
 * why callers need no null check.
 */
#include "kernel/error.h"

#include <cstddef>

#include "platform/error.h"

namespace vyx {
namespace {

// One row of the table; `text` points to a string literal and is handed out as it is, without a
// copy.
struct ErrorText {
    int code;
    const char* text;
};

// Applications and peers see these texts and may compare them, so even their spelling stays.
constexpr ErrorText kErrorTexts[] = {
    {VYXC_ERR_FAILED, "error"},
    {VYXC_ERR_INVALID_PARAM, "invalid param"},
    {VYXC_ERR_INVALID_HANDLE, "invalid handle"},
    {VYXC_ERR_USER_ABORT, "user abort proc"},
    {VYXC_ERR_PARSE_ADDR, "parse addr failed"},
    {VYXC_ERR_CREATE_SOCKET, "create socket failed"},
    {VYXC_ERR_SYSTEM_CALL, "error when call system call"},
    {VYXC_ERR_CONNECT_TIMEOUT, "connect timeout"},
    {VYXC_ERR_CONNECT_FAILED, "connect failed"},
    {VYXC_ERR_USER_VERIFY, "user verify failed"},
    {VYXC_ERR_CONNECTION_ABORT, "connection abort"},
    {VYXC_ERR_NO_MEMORY, "alloc memory failed"},
    {VYXC_ERR_TIMEOUT, "operation timeout"},
    {VYXC_ERR_ALLOC_CONTEXT, "alloc context failed"},
    {VYXC_ERR_START_THREAD, "start worker thread failed"},
    {VYXC_ERR_INIT_RESOURCES, "init resources failed"},
    {VYXC_ERR_NOT_READY, "uninit resources"},
    {VYXC_ERR_SERIALIZE, "serial data failed"},
    {VYXC_ERR_PARSE_DATA, "parse data failed"},
    {VYXC_ERR_SEND, "send data failed"},
    {VYXC_ERR_RECV, "recv data failed"},
    {VYXC_ERR_BIND_ADDR, "socket bind addr failed"},
    {VYXC_ERR_BIND_SERVICE, "socket bind net service failed"},
    {VYXC_ERR_REPEAT_CALL, "repeat call"},
    {VYXC_ERR_INVALID_UOID, "invaild uoid"},
    {VYXC_ERR_INVALID_EID, "invaild eid"},
    {VYXC_ERR_DEVICE_OFFLINE, "device not online"},
    {VYXC_ERR_SERVER, "server error"},
    {VYXC_ERR_PEER_NOT_READY, "peer not ready"},
    {VYXC_ERR_PEER_NO_RESOURCE, "peer have no resource"},
    {VYXC_ERR_ONLINE_REJECTED, "server reject device online"},
    {VYXC_ERR_ONLINE_ABORTED, "server abort device online status"},
    {VYXC_ERR_OPEN_FILE, "open file failed"},
    {VYXC_ERR_OVER_LIMIT, "over limit"},
    {VYXC_ERR_RELAY_DURATION, "over relay connection duration limited"},
    {VYXC_ERR_NO_SUCH_STREAM, "no such stream"},
    {VYXC_ERR_NO_DEVICE_INFO, "not set device info"},
    {VYXC_ERR_ENCRYPT_TYPE, "different encrypt type"},
    {VYXC_ERR_VOD_BUFFER_LIMIT, "vod data buffer memory limit"},
    {VYXC_ERR_PROTOCOL_UNSUPPORTED, "conn protocol dev unsupport"},
    {VYXC_ERR_PERMISSION_DENIED, "permission denied"},
    {VYXC_ERR_SERVICE_OCCUPIED, "service occupied"},
};

constexpr size_t kSystemTextSize = 1024;  // some systems explain an error in several sentences

}  // namespace

const char* vyx_error_msg(int code) {
    // The table goes first, so a system code with the same number as one of ours gets our text.
    // The rows need no particular order, since the scan compares them one by one.
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.code == code) return entry.text;
    }
    // Outlives the call because the result points into it. A caller that needs two system texts at
    // once must copy the first before asking for the second.
    thread_local char system_text[kSystemTextSize];
    return platform::error_text(code, system_text) ? system_text : "unknown error";
}

}  // namespace vyx
