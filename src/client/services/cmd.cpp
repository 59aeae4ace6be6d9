#include "client/services/cmd.h"

#include <atomic>

#include "client/services/callback_gate.h"
#include "client/services/cmd_records.h"
#include "kernel/datetime.h"
#include "kernel/log.h"
#include "kernel/owned.h"
#include "vyxtp/conn/conn.h"
#include "vyxtp/conn/sdk_ctx.h"
#include "wire/pack.h"

namespace vyx {
namespace {

constexpr uint32_t kGetDevInfo = 257;
constexpr uint32_t kGetRecFileList = 258;
constexpr uint32_t kRemoteConfig = 259;
constexpr uint32_t kGetRecFileDateList = 260;

// How long the device has to answer. The file list has always had three milliseconds more.
constexpr uint64_t kDevInfoTimeoutMs = 5000;
constexpr uint64_t kRecFileListTimeoutMs = 5003;
constexpr uint64_t kRecFileDateListTimeoutMs = 5000;
constexpr uint64_t kRemoteConfigUnitMs = 5000;

bool is_user_command(int64_t command) {
    return command >= kFirstUserCommand && command <= kLastUserCommand;
}

int on_request(int conn, int stream, uint32_t command, uint32_t req_id, ByteView request);

constexpr vyx_rpc_service_t kRecord{
    .id = kServiceCmd,
    .conn_closed_proc = nullptr,
    // The device opens no stream of its own for commands.
    .start_proc = [](int, int, ByteView, Buffer&) { return -1; },
    .stop_proc = [](int, int) {},
    .data_proc = [](int, int, ByteView) {},
    .rpc_request_proc = on_request,
};

struct CmdModule {
    vyx_mutex_t lock;  // orders init against release; never held while waiting
    CallbackGate gate;
    std::atomic<vyxc_cmd_proc_t> proc = nullptr;
};

CmdModule& module() {
    return immortal<CmdModule>();
}

// The answer to the device's request is the session's; the application's part is only to hear it.
int on_request(int conn, int stream, uint32_t command, uint32_t req_id, ByteView request) {
    const int len = static_cast<int>(request.size());
    const int number = static_cast<int>(command);
    if (!is_user_command(command)) {
        VYX_WARNING("unsupport cmd service rpc command, conn=%d, stream=%d, command=%d, req_len=%d", conn,
                    stream, number, len);
        return 0;
    }
    const GateVisit visit(module().gate);
    const vyxc_cmd_proc_t proc = module().proc;
    if (!visit || !proc) return 0;
    const int id = static_cast<int>(req_id);
    VYX_DEBUG("vyxc cmd service callback, conn=%d, stream=%d, command=%d, req_id=%d, request_len=%d", conn,
              stream, number, id, len);
    proc(conn, number, request.data(), len);
    VYX_DEBUG(
        "vyxc cmd service callback return success, conn=%d, stream=%d, command=%d, req_id=%d, "
        "request_len=%d",
        conn, stream, number, id, len);
    return 0;
}

enum class RpcStep { kUnknownConn, kUnencodable, kFailed, kUnreadable };

// Sends `request` as the rpc `command` and decodes the answer: 0, or an error that `log_failure(step, ec)`
// has been told of (all but the kit's absence).
template <class Response, class Request, class LogFailure>
int call_device(int conn_id, uint32_t command, uint64_t timeout_ms, const Request& request,
                Unpacked<Response>& response, LogFailure&& log_failure) {
    if (!vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
    Buffer answer;
    {
        const ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
        if (!conn) {
            log_failure(RpcStep::kUnknownConn, VYXC_ERR_INVALID_HANDLE);
            return VYXC_ERR_INVALID_HANDLE;
        }
        Buffer packed;
        if (pack<Request>(request, packed) < 1) {
            log_failure(RpcStep::kUnencodable, VYXC_ERR_SERIALIZE);
            return VYXC_ERR_SERIALIZE;
        }
        int ec = vyx_conn_remote_rpc(*conn, command, packed, answer, timeout_ms);
        // A device's own code is negative as a rule. A positive one with nothing beside it is no answer.
        if (ec > 0 && answer.empty()) ec = VYXC_ERR_FAILED;
        if (ec < 0) {
            log_failure(RpcStep::kFailed, ec);
            return ec;
        }
    }
    response = unpack<Response>(answer);
    if (!response) {
        log_failure(RpcStep::kUnreadable, VYXC_ERR_PARSE_DATA);
        return VYXC_ERR_PARSE_DATA;
    }
    return 0;
}

void set_query(int32_t& channel, uint64_t& start, uint64_t& end, const vyxc_rec_file_query_t& query) {
    channel = query.channel;
    start = static_cast<uint64_t>(vyx_datetime_to_seconds(query.start_time));
    end = static_cast<uint64_t>(vyx_datetime_to_seconds(query.end_time));
}

}  // namespace

int CmdClient::init(vyxc_cmd_proc_t proc) {
    release();
    if (!proc) {
        VYX_ERROR("init cmd service failed, invaild param");
        return VYXC_ERR_INVALID_PARAM;
    }
    if (!vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
    Lock lock(module().lock);
    module().proc = proc;
    vyx_sdk_ctx(kKindAdk).rpc_services.add(kRecord);
    module().gate.open();
    return 0;
}

void CmdClient::release() noexcept {
    Lock lock(module().lock);
    const uint32_t shut_at = module().gate.shut();
    vyx_sdk_ctx(kKindAdk).rpc_services.remove(kRecord.id);
    module().proc = nullptr;
    lock.unlock();
    module().gate.wait_until_left(shut_at);
}

int CmdClient::send_notify(int conn_id, int command, const void* data, int len, const char* failure_text) {
    if (!is_user_command(command)) return VYXC_ERR_INVALID_HANDLE;
    if (len < 0 || (!data && len > 0)) return VYXC_ERR_INVALID_PARAM;
    if (!vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
    const ConnRef conn = vyx_conn_get(kKindAdk, conn_id);
    if (!conn) {
        VYX_ERROR("invalid conn id, conn=%d, command=%d, data_len=%d", conn_id, command, len);
        return VYXC_ERR_INVALID_HANDLE;
    }
    // No data leaves the field out; data of no bytes sends it empty.
    const ByteView body(static_cast<const uint8_t*>(data), static_cast<size_t>(len));
    const int ec = vyx_conn_send_notify(*conn, kSystemStream, static_cast<uint32_t>(command), body);
    if (ec < 0) {
        VYX_ERROR(failure_text, ec, conn_id, command, len);
        return ec;
    }
    return 0;
}

int CmdClient::get_dev_info(int conn, vyxc_dev_info_t& out) {
    auto request = make_message<VyxVyxtpAppCmdGetDevInfoRequest>();
    VYX_SET(request, reserved, 0);
    Unpacked<VyxVyxtpAppCmdGetDevInfoResponse> response;
    const auto log_failure = [&](RpcStep step, int ec) {
        switch (step) {
            case RpcStep::kUnknownConn:
                VYX_ERROR("invalid conn id, conn=%d", conn);
                break;
            case RpcStep::kUnencodable:
                VYX_ERROR("write get dev info request failed, conn=%d", conn);
                break;
            case RpcStep::kFailed:
                VYX_ERROR("get dev info failed, ret=%d, conn=%d", ec, conn);
                break;
            case RpcStep::kUnreadable:
                VYX_ERROR("read get dev info response failed, conn=%d", conn);
                break;
        }
    };
    const int ec = call_device(conn, kGetDevInfo, kDevInfoTimeoutMs, request, response, log_failure);
    if (ec != 0) return ec;
    // An answer without the description is no answer: there is nothing to fill the record from.
    if (!response->dev_info) {
        log_failure(RpcStep::kUnreadable, VYXC_ERR_PARSE_DATA);
        return VYXC_ERR_PARSE_DATA;
    }
    if (make_dev_info(*response->dev_info, out) != 0) {
        VYX_ERROR("get dev info failed, alloc mem failed, data_len=%d, conn=%d",
                  static_cast<int>(protobuf_c_message_get_packed_size(&response->base)), conn);
        return VYXC_ERR_NO_MEMORY;
    }
    return 0;
}

int CmdClient::get_rec_file_list(int conn, const vyxc_rec_file_query_t& query, vyxc_rec_file_list_t& out) {
    auto request = make_message<VyxVyxtpAppCmdGetRecFileListRequest>();
    set_query(request.channel, request.start_time, request.end_time, query);
    request.has_channel = request.has_start_time = request.has_end_time = true;
    Unpacked<VyxVyxtpAppCmdGetRecFileListResponse> response;
    const int ec = call_device(
        conn, kGetRecFileList, kRecFileListTimeoutMs, request, response, [&](RpcStep step, int result) {
            switch (step) {
                case RpcStep::kUnknownConn:
                    VYX_ERROR("invalid conn id, conn=%d", conn);
                    break;
                case RpcStep::kUnencodable:
                    VYX_ERROR("write get rec file list request failed, conn=%d", conn);
                    break;
                case RpcStep::kFailed:
                    VYX_ERROR("get rec file list failed, ret=%d, conn=%d", result, conn);
                    break;
                case RpcStep::kUnreadable:
                    VYX_ERROR("read get rec file list response failed, conn=%d", conn);
                    break;
            }
        });
    if (ec != 0) return ec;
    if (make_rec_file_list(*response, out) != 0) {
        VYX_ERROR("get rec file list failed, alloc mem failed, data_len=%d, conn=%d",
                  static_cast<int>(protobuf_c_message_get_packed_size(&response->base)), conn);
        return VYXC_ERR_NO_MEMORY;
    }
    return 0;
}

int CmdClient::get_rec_file_date_list(int conn, const vyxc_rec_file_query_t& query,
                                      vyxc_rec_file_date_list_t& out) {
    auto request = make_message<VyxVyxtpAppCmdGetRecFileDateListRequest>();
    set_query(request.channel, request.start_time, request.end_time, query);
    request.has_channel = request.has_start_time = request.has_end_time = true;
    Unpacked<VyxVyxtpAppCmdGetRecFileDateListResponse> response;
    const int ec =
        call_device(conn, kGetRecFileDateList, kRecFileDateListTimeoutMs, request, response,
                    [&](RpcStep step, int result) {
                        switch (step) {
                            case RpcStep::kUnknownConn:
                                VYX_ERROR("invalid conn id, conn=%d", conn);
                                break;
                            case RpcStep::kUnencodable:
                                VYX_ERROR("write get rec file date list request failed, conn=%d", conn);
                                break;
                            case RpcStep::kFailed:
                                VYX_ERROR("get rec file date list failed, ret=%d, conn=%d", result, conn);
                                break;
                            case RpcStep::kUnreadable:
                                VYX_ERROR("read get rec file date list response failed, conn=%d", conn);
                                break;
                        }
                    });
    if (ec != 0) return ec;
    if (make_rec_file_date_list(*response, out) != 0) {
        VYX_ERROR("get rec file date list failed, alloc mem failed, data_len=%d, conn=%d",
                  static_cast<int>(protobuf_c_message_get_packed_size(&response->base)), conn);
        return VYXC_ERR_NO_MEMORY;
    }
    return 0;
}

int CmdClient::remote_config(int conn, int command, int timeout_units, const vyxc_remote_config_data_t& in,
                             vyxc_remote_config_data_t& out) {
    auto request = make_message<VyxVyxtpAppCmdRemoteConfigRequest>();
    VYX_SET(request, command, static_cast<uint32_t>(command));
    // No data leaves the field out, whatever len says, and nothing is read; data of no bytes sends it empty.
    if (in.data) VYX_SET(request, data, ByteView(static_cast<const uint8_t*>(in.data), in.len));
    // In 64 bits no count of units overflows; none or fewer gives the device no time at all.
    const uint64_t timeout_ms =
        timeout_units > 0 ? static_cast<uint64_t>(timeout_units) * kRemoteConfigUnitMs : 0;
    Unpacked<VyxVyxtpAppCmdRemoteConfigResponse> response;
    const int ec =
        call_device(conn, kRemoteConfig, timeout_ms, request, response, [&](RpcStep step, int result) {
            switch (step) {
                case RpcStep::kUnknownConn:
                    VYX_ERROR("invalid conn id, conn=%d, command=%d", conn, command);
                    break;
                case RpcStep::kUnencodable:
                    VYX_ERROR("write remote config request failed, conn=%d, command=%d", conn, command);
                    break;
                case RpcStep::kFailed:
                    VYX_ERROR("remote config failed, ret=%d, conn=%d, command=%d", result, conn, command);
                    break;
                case RpcStep::kUnreadable:
                    VYX_ERROR("read remote config response failed, conn=%d, command=%d", conn, command);
                    break;
            }
        });
    if (ec != 0) return ec;
    if (make_remote_config_data(*response, out) != 0) {
        VYX_ERROR("remote config failed, alloc mem failed, data_len=%d, conn=%d, command=%d",
                  static_cast<int>(response->data.len), conn, command);
        return VYXC_ERR_NO_MEMORY;
    }
    return 0;
}

CmdClient& cmd_client() {
    static CmdClient client;
    return client;
}

}  // namespace vyx
