#include "vyxtp/session/commands.h"

#include "kernel/error.h"
#include "kernel/text.h"
#include "wire/pack.h"

namespace vyx {
namespace {

bool pack_notify(const Command& command, Buffer& out) {
    auto notify = make_message<VyxVyxtpNotifyCmdMsg>();
    VYX_SET(notify, command, command.number);
    if (command.data.data()) VYX_SET(notify, data, command.data);

    auto message = make_message<VyxVyxtpCmdMsg>();
    message.cmd_case = VYX_VYXTP_CMD_MSG__CMD_NOTIFY;
    message.notify = &notify;
    return vyxtp_pack_cmd_msg(message, out) >= 0;
}

bool pack_request(const Command& command, Buffer& out) {
    auto request = make_message<VyxVyxtpRequestCmdMsg>();
    VYX_SET(request, command, command.number);
    VYX_SET(request, req_id, command.req_id);
    if (command.data.data()) VYX_SET(request, param, command.data);

    auto message = make_message<VyxVyxtpCmdMsg>();
    message.cmd_case = VYX_VYXTP_CMD_MSG__CMD_RPC_REQUEST;
    message.rpc_request = &request;
    return vyxtp_pack_cmd_msg(message, out) >= 0;
}

bool pack_response(const Command& command, Buffer& out) {
    auto response = make_message<VyxVyxtpResponseCmdMsg>();
    VYX_SET(response, command, command.number);
    VYX_SET(response, req_id, command.req_id);
    VYX_SET(response, err_code, command.ec);
    response.err_msg = text_field(command.em);
    if (command.data.data()) VYX_SET(response, result, command.data);

    auto message = make_message<VyxVyxtpCmdMsg>();
    message.cmd_case = VYX_VYXTP_CMD_MSG__CMD_RPC_RESPONSE;
    message.rpc_response = &response;
    return vyxtp_pack_cmd_msg(message, out) >= 0;
}

}  // namespace

Command Command::notify(uint32_t number, ByteView data) {
    return {Kind::kNotify, number, data};
}

Command Command::request(uint32_t number, ByteView param, uint32_t req_id) {
    return {Kind::kRequest, number, param, req_id};
}

Command Command::response(uint32_t number, ByteView result, int ec, uint32_t req_id) {
    return {Kind::kResponse, number, result, req_id, ec, result_text(ec)};
}

bool pack_command(const Command& command, Buffer& out) {
    if (command.kind == Command::Kind::kNotify) return pack_notify(command, out);
    return command.kind == Command::Kind::kRequest ? pack_request(command, out) : pack_response(command, out);
}

Command command_of(const VyxVyxtpCmdMsg& message) {
    switch (message.cmd_case) {
        case VYX_VYXTP_CMD_MSG__CMD_NOTIFY:
            return Command::notify(message.notify->command, view_of(message.notify->data));
        case VYX_VYXTP_CMD_MSG__CMD_RPC_REQUEST: {
            const auto& request = *message.rpc_request;
            return Command::request(request.command, view_of(request.param), request.req_id);
        }
        case VYX_VYXTP_CMD_MSG__CMD_RPC_RESPONSE: {
            const auto& response = *message.rpc_response;
            return {Command::Kind::kResponse, response.command,  view_of(response.result),
                    response.req_id,          response.err_code, text_or_empty(response.err_msg)};
        }
        default:
            return {};
    }
}

}  // namespace vyx
