#include "vyxtp/conn/conn_dispatch.h"

#include "vyxtp/conn/conn_internal.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx {
namespace {

bool opened_here(vyx_conn_t& conn, int stream) {
    return vyx_vyxtp_get_stream_passive(*conn.session, stream) == 0;
}

template <class Proc>
Proc find_proc(const vyx_conn_t& conn, uint32_t service, Proc vyx_service_t::*proc) {
    return vyx_sdk_ctx(conn.kind).stream_services.find(service, proc);
}

template <class Proc>
Proc find_proc(const vyx_conn_t& conn, uint32_t service, Proc vyx_rpc_service_t::*proc) {
    return vyx_sdk_ctx(conn.kind).rpc_services.find(service, proc);
}

}  // namespace

int _vyx_conn_start_service(vyx_conn_t& conn, int stream, uint32_t service, ByteView request,
                            Buffer& response) {
    const int length = static_cast<int>(request.size());
    if (service >= kServiceCount) {
        VYX_ERROR("invalid service id, conn=%d, stream=%d, service=%d, data_len=%d", conn.id, stream, service,
                  length);
        return VYXC_ERR_FAILED;
    }
    if (opened_here(conn, stream)) {
        VYX_ERROR("illegal service start event, conn=%d, stream=%d, service=%d, data_len=%d", conn.id, stream,
                  service, length);
        return VYXC_ERR_PEER_NOT_READY;
    }
    const auto start = find_proc(conn, service, &vyx_rpc_service_t::start_proc);
    if (!start) {
        VYX_WARNING("start service failed, unsupport service id, conn=%d, stream=%d, service=%d, data_len=%d",
                    conn.id, stream, service, length);
        return VYXC_ERR_PEER_NOT_READY;
    }
    if (!conn.gate.is_open()) return VYXC_ERR_PEER_NOT_READY;
    const int result = start(conn.id, stream, request, response);
    if (result < 0) {
        VYX_ERROR(
            "start service failed, callback return failed, ret=%d, conn=%d, stream=%d, service=%d, "
            "data_len=%d",
            result, conn.id, stream, service, length);
    }
    return result;
}

void _vyx_conn_service_start_result(vyx_conn_t& conn, int stream, uint32_t service, int ec,
                                    ByteView response) {
    const int length = static_cast<int>(response.size());
    if (service >= kServiceCount) {
        VYX_ERROR("invalid service id, conn=%d, stream=%d, service=%d, data_len=%d", conn.id, stream, service,
                  length);
    } else if (!opened_here(conn, stream)) {
        VYX_ERROR("illegal service start result event, conn=%d, stream=%d, service=%d, data_len=%d", conn.id,
                  stream, service, length);
    } else if (const auto proc = find_proc(conn, service, &vyx_service_t::start_response_proc)) {
        if (conn.gate.is_open()) proc(conn.id, stream, ec, response);
    } else {
        VYX_WARNING(
            "illegal service start result event, unsupport service id, conn=%d, stream=%d, "
            "service=%d, data_len=%d",
            conn.id, stream, service, length);
    }
}

void _vyx_conn_stop_service(vyx_conn_t& conn, int stream, uint32_t service) {
    const auto proc = opened_here(conn, stream) ? find_proc(conn, service, &vyx_service_t::stop_proc)
                                                : find_proc(conn, service, &vyx_rpc_service_t::stop_proc);
    if (proc) {
        if (conn.gate.is_open()) proc(conn.id, stream);
    } else if (service >= kServiceCount) {
        VYX_ERROR("invalid service id, conn=%d, stream=%d, service=%d", conn.id, stream, service);
    } else {
        VYX_WARNING("stop service failed, unsupport service id, conn=%d, stream=%d, service=%d", conn.id,
                    stream, service);
    }
}

void _vyx_conn_proc_service_msg(vyx_conn_t& conn, int stream, uint32_t service, ByteView data) {
    const int length = static_cast<int>(data.size());
    const auto proc = opened_here(conn, stream) ? find_proc(conn, service, &vyx_service_t::data_proc)
                                                : find_proc(conn, service, &vyx_rpc_service_t::data_proc);
    if (proc) {
        if (conn.gate.is_open()) proc(conn.id, stream, data);
    } else if (service >= kServiceCount) {
        VYX_ERROR("invalid service id, conn=%d, stream=%d, service=%d, data_size=%d", conn.id, stream,
                  service, length);
    } else {
        VYX_WARNING("proc msg failed, unsupport service id, conn=%d, stream=%d, service=%d, data_size=%d",
                    conn.id, stream, service, length);
    }
}

void _vyx_conn_proc_rpc_request(vyx_conn_t& conn, int stream, uint32_t service, uint32_t command,
                                uint32_t req_id, ByteView request) {
    const int length = static_cast<int>(request.size());
    const auto proc = find_proc(conn, service, &vyx_rpc_service_t::rpc_request_proc);
    if (service >= kServiceCount) {
        VYX_ERROR("invalid service id, conn=%d, stream=%d, service=%d, cmd=%d, req_id=%d, request_len=%d",
                  conn.id, stream, service, command, req_id, length);
    } else if (stream != kSystemStream && opened_here(conn, stream)) {
        VYX_ERROR(
            "illegal service start event, conn=%d, stream=%d, service=%d, cmd=%d, req_id=%d, "
            "request_len=%d",
            conn.id, stream, service, command, req_id, length);
    } else if (!proc) {
        VYX_WARNING(
            "proc rpc request failed, unsupport service id, conn=%d, stream=%d, service=%d, cmd=%d, "
            "req_id=%d, request_len=%d",
            conn.id, stream, service, command, req_id, length);
    } else if (!conn.gate.is_open()) {
        return;
    } else if (const int result = proc(conn.id, stream, command, req_id, request); result < 0) {
        VYX_ERROR(
            "proc rpc request failed, callback return failed, ret=%d, conn=%d, stream=%d, service=%d, "
            "cmd=%d, req_id=%d, request_len=%d",
            result, conn.id, stream, service, command, req_id, length);
    }
}

void tell_services(vyx_conn_t& conn, int ec, const char* em, Telling telling) noexcept {
    for (uint32_t service = 0; service < kServiceCount; ++service) {
        for (const auto proc : {find_proc(conn, service, &vyx_service_t::conn_closed_proc),
                                find_proc(conn, service, &vyx_rpc_service_t::conn_closed_proc)}) {
            if (telling == Telling::kWhileOpen && !conn.gate.is_open()) return;
            if (proc) contained(conn, [&] { proc(conn.id, ec, em); });
        }
    }
}

}  // namespace vyx
