// Encoding the messages that we send. Nothing here throws.
#pragma once

#include <cassert>
#include <cstddef>

#include "kernel/buffer.h"
#include "wire/message.h"

namespace vyx {

constexpr size_t kLengthPrefixSize = 4;
constexpr size_t kPkgHeaderSize = 8;

// What stands in front of the packed message.
enum class Shape {
    kPlain,       // nothing
    kPrefixed,    // its length, as BE32
    kHeaderRoom,  // zeros, for the caller to overwrite with a packet header
};

// Replaces `out` with [front][message][payload] and returns that length. On VYXC_ERR_NO_MEMORY or
// VYXC_ERR_SERIALIZE `out` is empty.
int pack_message(const ProtobufCMessage& message, Shape shape, ByteView payload, Buffer& out);

// [front][message] in the caller's own memory, for a writer that must not allocate: the total length, or
// -1 when it does not fit.
int pack_into(const ProtobufCMessage& message, Shape shape, ByteSpan out);
int pack_prefixed_into(const ProtobufCMessage& message, ByteSpan out);

template <class M>
const ProtobufCMessage& base_of(const M& message) {
    assert(message.base.descriptor == &descriptor_of<M>() && "a message must come from make_message");
    return message.base;
}

template <class M>
int pack_prefixed_into(const M& message, ByteSpan out) {
    return pack_prefixed_into(base_of(message), out);
}

// Every helper below is this: (message, out) gives the total length, or -1 and an empty `out`.
// `Payload` is a ByteView for a message that raw bytes follow: (message, payload, out).
template <class M, Shape kShape = Shape::kPlain, class... Payload>
int pack(const M& message, Payload... payload, Buffer& out) {
    const int length = pack_message(base_of(message), kShape, ByteView(payload...), out);
    return length < 0 ? -1 : length;
}

// The session's envelope.
inline constexpr auto& vyxtp_pack_message_header = pack<VyxVyxtpMessageHeader, Shape::kPrefixed>;
inline constexpr auto& vyxtp_pack_cmd_msg = pack<VyxVyxtpCmdMsg, Shape::kPrefixed>;

// System rpcs.
inline constexpr auto& vyxtp_pack_rpc_get_pub_key_param = pack<VyxVyxtpRpcGetPubKeyParam>;
inline constexpr auto& vyxtp_pack_rpc_get_pub_key_resp_result = pack<VyxVyxtpRpcGetPubKeyRespResult>;
inline constexpr auto& vyxtp_pack_rpc_connect_param = pack<VyxVyxtpRpcConnectParam>;
inline constexpr auto& vyxtp_pack_rpc_connect_resp_result = pack<VyxVyxtpRpcConnectRespResult>;
inline constexpr auto& vyxtp_pack_rpc_open_stream_param = pack<VyxVyxtpRpcOpenStreamParam>;
inline constexpr auto& vyxtp_pack_rpc_open_stream_result = pack<VyxVyxtpRpcOpenStreamResult>;
inline constexpr auto& vyxtp_pack_rpc_nat_traversal_param = pack<VyxVyxtpRpcNatTraversalParam>;
inline constexpr auto& vyxtp_pack_rpc_nat_traversal_result = pack<VyxVyxtpRpcNatTraversalResult>;
inline constexpr auto& vyxtp_pack_rpc_p2p_connect_param = pack<VyxVyxtpRpcP2pConnectParam>;
inline constexpr auto& vyxtp_pack_rpc_p2p_connect_resp_result = pack<VyxVyxtpRpcP2pConnectRespResult>;
inline constexpr auto& vyxtp_pack_dis_connect_param = pack<VyxVyxtpDisConnectParam>;

// Media services.
inline constexpr auto& vyxtp_pack_stream_start_request = pack<VyxVyxtpStreamStartRequest>;
inline constexpr auto& vyxtp_pack_stream_set_mode = pack<VyxVyxtpStreamSetMode>;
inline constexpr auto& vyxtp_pack_vod_start_request = pack<VyxVyxtpVodStartRequest>;
inline constexpr auto& vyxtp_pack_vod_cmd_set_speed = pack<VyxVyxtpVodCmdSetSpeed>;
inline constexpr auto& vyxtp_pack_vod_cmd_skip_to = pack<VyxVyxtpVodCmdSkipTo>;
inline constexpr auto& vyxtp_pack_vod2_start_request = pack<VyxVyxtpVod2StartRequest>;
inline constexpr auto& vyxtp_pack_vod2_cmd_set_speed = pack<VyxVyxtpVod2CmdSetSpeed>;
inline constexpr auto& vyxtp_pack_vod2_cmd_skip_to = pack<VyxVyxtpVod2CmdSkipTo>;
inline constexpr auto& vyxtp_pack_down_start_request = pack<VyxVyxtpDownStartRequest>;
inline constexpr auto& vyxtp_pack_down_package_ack = pack<VyxVyxtpDownPackageAck>;
inline constexpr auto& vyxtp_pack_chat_start_request = pack<VyxVyxtpChatStartRequest>;
inline constexpr auto& vyxtp_pack_chat_frame = pack<VyxVyxtpChatFrame, Shape::kPrefixed, ByteView>;

// Device commands.
inline constexpr auto& vyxtp_pack_app_cmd_get_dev_info_request = pack<VyxVyxtpAppCmdGetDevInfoRequest>;
inline constexpr auto& vyxtp_pack_app_cmd_get_rec_file_list_request =
    pack<VyxVyxtpAppCmdGetRecFileListRequest>;
inline constexpr auto& vyxtp_pack_app_cmd_get_rec_file_date_list_request =
    pack<VyxVyxtpAppCmdGetRecFileDateListRequest>;
inline constexpr auto& vyxtp_pack_app_cmd_remote_config_request = pack<VyxVyxtpAppCmdRemoteConfigRequest>;

// Datagrams: the connect test, the LAN and the log service.
inline constexpr auto& vyxtp_pack_rpc_connect_test_param =
    pack<VyxVyxtpRpcConnectTestParam, Shape::kHeaderRoom>;
inline constexpr auto& vyxtp_pack_rpc_connect_test_result =
    pack<VyxVyxtpRpcConnectTestResult, Shape::kHeaderRoom>;
inline constexpr auto& vyxtp_pack_app_search_device_request =
    pack<VyxVyxtpAppSearchDeviceRequest, Shape::kHeaderRoom>;
inline constexpr auto& vyxtp_pack_app_set_device_kvr_request =
    pack<VyxVyxtpAppSetDeviceKvrRequest, Shape::kHeaderRoom>;
inline constexpr auto& vyxtp_pack_app_get_device_kvr_request =
    pack<VyxVyxtpAppGetDeviceKvrRequest, Shape::kHeaderRoom>;
inline constexpr auto& vyxtp_pack_log_service_message = pack<VyxVyxtpLogServiceMessage, Shape::kHeaderRoom>;

// Statistics.
inline constexpr auto& vyxtp_pack_conn_statistics = pack<Vyxpadk__Base__ConnStatistics>;
inline constexpr auto& vyxtp_pack_client_statistics = pack<Vyxpadk__Base__ClientStatistics>;

}  // namespace vyx
