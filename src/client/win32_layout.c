/* The interface as a 32-bit Windows application compiles it: the size, alignment and field offsets of
 * every record of vyx_client.h, the type of every callback, and the size and value of every constant.
 * Applications built with any compiler share these with the DLL, so a change to one of them breaks
 * every application built before it; here it stops the build instead. The numbers are those of the
 * i686 compiler, which lays out 64-bit fields on 8 bytes as Windows compilers do.
 * Compiled into the 32-bit DLL only. */
#include <stddef.h>

#include "vyx_client.h"

#if !defined(_WIN32) || defined(_WIN64)
#error "this file pins the interface of 32-bit Windows"
#endif

#define VYX_LAYOUT(record, size, alignment)                                \
    _Static_assert(sizeof(record) == (size), #record " changed its size"); \
    _Static_assert(_Alignof(record) == (alignment), #record " changed its alignment")
#define VYX_FIELD(record, field, offset) \
    _Static_assert(offsetof(record, field) == (offset), #record "." #field " moved")
/* A callback type, or an export, that is no longer exactly this function type. */
#define VYX_SIGNATURE(function, type) \
    _Static_assert(_Generic((function), type : 1, default : 0), #function " changed its type")
#define VYX_CONSTANT(name, value) _Static_assert(sizeof(name) == 4 && (name) == (value), #name " changed")

_Static_assert(sizeof(void*) == 4 && sizeof(int) == 4 && sizeof(long) == 4, "not a 32-bit Windows target");

VYX_LAYOUT(vyxc_kvr_info_t, 12, 4);
VYX_FIELD(vyxc_kvr_info_t, hosts, 0);
VYX_FIELD(vyxc_kvr_info_t, count, 4);
VYX_FIELD(vyxc_kvr_info_t, port, 8);

VYX_LAYOUT(vyxc_mts_info_t, 16, 4);
VYX_FIELD(vyxc_mts_info_t, hosts, 0);
VYX_FIELD(vyxc_mts_info_t, count, 4);
VYX_FIELD(vyxc_mts_info_t, udp_port, 8);
VYX_FIELD(vyxc_mts_info_t, tcp_port, 12);

VYX_LAYOUT(vyxc_client_info_t, 40, 4);
VYX_FIELD(vyxc_client_info_t, app_type, 0);
VYX_FIELD(vyxc_client_info_t, app_dev_id, 4);
VYX_FIELD(vyxc_client_info_t, username, 8);
VYX_FIELD(vyxc_client_info_t, app_name, 12);
VYX_FIELD(vyxc_client_info_t, app_version, 16);
VYX_FIELD(vyxc_client_info_t, app_model, 20);
VYX_FIELD(vyxc_client_info_t, os_platform, 24);
VYX_FIELD(vyxc_client_info_t, os_version, 28);
VYX_FIELD(vyxc_client_info_t, net_type, 32);
VYX_FIELD(vyxc_client_info_t, isp_name, 36);

VYX_LAYOUT(vyxc_dev_info_t, 28, 4);
VYX_FIELD(vyxc_dev_info_t, eid, 0);
VYX_FIELD(vyxc_dev_info_t, name, 4);
VYX_FIELD(vyxc_dev_info_t, dev_type, 8);
VYX_FIELD(vyxc_dev_info_t, dev_sub_type, 12);
VYX_FIELD(vyxc_dev_info_t, channel_num, 16);
VYX_FIELD(vyxc_dev_info_t, sub_stream_num, 20);
VYX_FIELD(vyxc_dev_info_t, property, 24);

VYX_LAYOUT(vyxc_dev_info_list_t, 8, 4);
VYX_FIELD(vyxc_dev_info_list_t, count, 0);
VYX_FIELD(vyxc_dev_info_list_t, list, 4);

VYX_LAYOUT(vyxc_dev_online_status_item_t, 8, 4);
VYX_FIELD(vyxc_dev_online_status_item_t, eid, 0);
VYX_FIELD(vyxc_dev_online_status_item_t, online, 4);

VYX_LAYOUT(vyxc_dev_online_status_t, 8, 4);
VYX_FIELD(vyxc_dev_online_status_t, count, 0);
VYX_FIELD(vyxc_dev_online_status_t, items, 4);

VYX_LAYOUT(vyxc_search_dev_info_t, 36, 4);
VYX_FIELD(vyxc_search_dev_info_t, eid, 0);
VYX_FIELD(vyxc_search_dev_info_t, name, 4);
VYX_FIELD(vyxc_search_dev_info_t, dev_type, 8);
VYX_FIELD(vyxc_search_dev_info_t, dev_sub_type, 12);
VYX_FIELD(vyxc_search_dev_info_t, channel_num, 16);
VYX_FIELD(vyxc_search_dev_info_t, sub_stream_num, 20);
VYX_FIELD(vyxc_search_dev_info_t, props, 24);
VYX_FIELD(vyxc_search_dev_info_t, ip, 28);
VYX_FIELD(vyxc_search_dev_info_t, trans_port, 32);

VYX_LAYOUT(vyxc_eid_info_t, 16, 4);
VYX_FIELD(vyxc_eid_info_t, field_a, 0);
VYX_FIELD(vyxc_eid_info_t, region_code, 4);
VYX_FIELD(vyxc_eid_info_t, serial, 8);
VYX_FIELD(vyxc_eid_info_t, check_value, 12);

VYX_LAYOUT(vyx_date_time_t, 28, 4);
VYX_FIELD(vyx_date_time_t, year, 0);
VYX_FIELD(vyx_date_time_t, month, 4);
VYX_FIELD(vyx_date_time_t, day, 8);
VYX_FIELD(vyx_date_time_t, hour, 12);
VYX_FIELD(vyx_date_time_t, minute, 16);
VYX_FIELD(vyx_date_time_t, second, 20);
VYX_FIELD(vyx_date_time_t, millisecond, 24);

VYX_LAYOUT(vyxc_stream_metadata_t, 44, 4);
VYX_FIELD(vyxc_stream_metadata_t, video_codec, 0);
VYX_FIELD(vyxc_stream_metadata_t, video_width, 4);
VYX_FIELD(vyxc_stream_metadata_t, video_height, 8);
VYX_FIELD(vyxc_stream_metadata_t, video_framerate, 12);
VYX_FIELD(vyxc_stream_metadata_t, audio_codec, 16);
VYX_FIELD(vyxc_stream_metadata_t, audio_channels, 20);
VYX_FIELD(vyxc_stream_metadata_t, audio_sample_rate, 24);
VYX_FIELD(vyxc_stream_metadata_t, audio_sample_bits, 28);
VYX_FIELD(vyxc_stream_metadata_t, duration, 32);
VYX_FIELD(vyxc_stream_metadata_t, user_defined, 36);
VYX_FIELD(vyxc_stream_metadata_t, user_defined_len, 40);

VYX_LAYOUT(vyxc_stream_video_frame_t, 24, 8);
VYX_FIELD(vyxc_stream_video_frame_t, type, 0);
VYX_FIELD(vyxc_stream_video_frame_t, data, 4);
VYX_FIELD(vyxc_stream_video_frame_t, len, 8);
VYX_FIELD(vyxc_stream_video_frame_t, timestamp, 16);

VYX_LAYOUT(vyxc_stream_audio_frame_t, 16, 8);
VYX_FIELD(vyxc_stream_audio_frame_t, data, 0);
VYX_FIELD(vyxc_stream_audio_frame_t, len, 4);
VYX_FIELD(vyxc_stream_audio_frame_t, timestamp, 8);

VYX_LAYOUT(vyxc_down_package_t, 32, 8);
VYX_FIELD(vyxc_down_package_t, pkg_id, 0);
VYX_FIELD(vyxc_down_package_t, data, 4);
VYX_FIELD(vyxc_down_package_t, len, 8);
VYX_FIELD(vyxc_down_package_t, file_size, 16);
VYX_FIELD(vyxc_down_package_t, send_pos, 24);

VYX_LAYOUT(vyxc_chat_audio_param_t, 16, 4);
VYX_FIELD(vyxc_chat_audio_param_t, codec, 0);
VYX_FIELD(vyxc_chat_audio_param_t, channels, 4);
VYX_FIELD(vyxc_chat_audio_param_t, sample_rate, 8);
VYX_FIELD(vyxc_chat_audio_param_t, sample_bits, 12);

VYX_LAYOUT(vyxc_rec_file_query_t, 60, 4);
VYX_FIELD(vyxc_rec_file_query_t, channel, 0);
VYX_FIELD(vyxc_rec_file_query_t, start_time, 4);
VYX_FIELD(vyxc_rec_file_query_t, end_time, 32);

VYX_LAYOUT(vyxc_rec_file_info_t, 56, 8);
VYX_FIELD(vyxc_rec_file_info_t, name, 0);
VYX_FIELD(vyxc_rec_file_info_t, path, 4);
VYX_FIELD(vyxc_rec_file_info_t, file_size, 8);
VYX_FIELD(vyxc_rec_file_info_t, start_time, 16);
VYX_FIELD(vyxc_rec_file_info_t, duration, 44);
VYX_FIELD(vyxc_rec_file_info_t, rec_type, 48);

VYX_LAYOUT(vyxc_rec_file_list_t, 8, 4);
VYX_FIELD(vyxc_rec_file_list_t, count, 0);
VYX_FIELD(vyxc_rec_file_list_t, list, 4);

VYX_LAYOUT(vyxc_rec_file_date_t, 12, 4);
VYX_FIELD(vyxc_rec_file_date_t, year, 0);
VYX_FIELD(vyxc_rec_file_date_t, month, 4);
VYX_FIELD(vyxc_rec_file_date_t, day, 8);

VYX_LAYOUT(vyxc_rec_file_date_list_t, 8, 4);
VYX_FIELD(vyxc_rec_file_date_list_t, count, 0);
VYX_FIELD(vyxc_rec_file_date_list_t, list, 4);

VYX_LAYOUT(vyxc_remote_config_data_t, 8, 4);
VYX_FIELD(vyxc_remote_config_data_t, data, 0);
VYX_FIELD(vyxc_remote_config_data_t, len, 4);

/* Every callback is a cdecl function pointer of one word. */
_Static_assert(sizeof(vyxc_connect_event_proc_t) == 4, "vyxc_connect_event_proc_t changed its size");
VYX_SIGNATURE((vyxc_connect_event_proc_t)0,
              void(__cdecl*)(int conn, int type, int ctype, int ec, const char* em, const char* host,
                             int dev_arg, const vyxc_dev_info_t* dev_info));
_Static_assert(sizeof(vyxc_search_proc_t) == 4, "vyxc_search_proc_t changed its size");
VYX_SIGNATURE((vyxc_search_proc_t)0, void(__cdecl*)(int event, const vyxc_search_dev_info_t* dev));
_Static_assert(sizeof(vyxc_crypt_proc_t) == 4, "vyxc_crypt_proc_t changed its size");
VYX_SIGNATURE((vyxc_crypt_proc_t)0, int(__cdecl*)(int type, const uint8_t* key, int key_len,
                                                  const uint8_t* in, int in_len, uint8_t* out, int out_cap));
_Static_assert(sizeof(vyxc_service_event_proc_t) == 4, "vyxc_service_event_proc_t changed its size");
VYX_SIGNATURE((vyxc_service_event_proc_t)0,
              void(__cdecl*)(int conn, int stream, int event, int ec, const void* info));
_Static_assert(sizeof(vyxc_stream_data_proc_t) == 4, "vyxc_stream_data_proc_t changed its size");
VYX_SIGNATURE((vyxc_stream_data_proc_t)0,
              void(__cdecl*)(int conn, int stream, int frame_type, const void* frame));
_Static_assert(sizeof(vyxc_down_data_proc_t) == 4, "vyxc_down_data_proc_t changed its size");
VYX_SIGNATURE((vyxc_down_data_proc_t)0, void(__cdecl*)(int conn, int stream, const vyxc_down_package_t* pkg));
_Static_assert(sizeof(vyxc_chat_data_proc_t) == 4, "vyxc_chat_data_proc_t changed its size");
VYX_SIGNATURE((vyxc_chat_data_proc_t)0,
              void(__cdecl*)(int conn, int stream, const uint8_t* audio, uint32_t len, uint64_t timestamp));
_Static_assert(sizeof(vyxc_cmd_proc_t) == 4, "vyxc_cmd_proc_t changed its size");
VYX_SIGNATURE((vyxc_cmd_proc_t)0, void(__cdecl*)(int conn, int command, const void* data, int len));

/* Exports are cdecl too, which on this system decorates no exported name. */
VYX_SIGNATURE(&vyxc_verify_eid, int(__cdecl*)(const char*));
VYX_SIGNATURE(&vyxc_default_encrypt_proc, vyxc_crypt_proc_t);
VYX_SIGNATURE(&vyxc_default_decrypt_proc, vyxc_crypt_proc_t);

/* Constants travel as ints, in arguments, results and records. */
VYX_CONSTANT(VYXC_OK, 0);
VYX_CONSTANT(VYXC_ERR_FAILED, -1);
VYX_CONSTANT(VYXC_ERR_INVALID_PARAM, -2);
VYX_CONSTANT(VYXC_ERR_INVALID_HANDLE, -3);
VYX_CONSTANT(VYXC_ERR_USER_ABORT, -4);
VYX_CONSTANT(VYXC_ERR_PARSE_ADDR, -5);
VYX_CONSTANT(VYXC_ERR_CREATE_SOCKET, -6);
VYX_CONSTANT(VYXC_ERR_SYSTEM_CALL, -7);
VYX_CONSTANT(VYXC_ERR_CONNECT_TIMEOUT, -8);
VYX_CONSTANT(VYXC_ERR_CONNECT_FAILED, -9);
VYX_CONSTANT(VYXC_ERR_USER_VERIFY, -10);
VYX_CONSTANT(VYXC_ERR_CONNECTION_ABORT, -11);
VYX_CONSTANT(VYXC_ERR_NO_MEMORY, -12);
VYX_CONSTANT(VYXC_ERR_TIMEOUT, -13);
VYX_CONSTANT(VYXC_ERR_ALLOC_CONTEXT, -14);
VYX_CONSTANT(VYXC_ERR_START_THREAD, -15);
VYX_CONSTANT(VYXC_ERR_INIT_RESOURCES, -16);
VYX_CONSTANT(VYXC_ERR_NOT_READY, -17);
VYX_CONSTANT(VYXC_ERR_SERIALIZE, -18);
VYX_CONSTANT(VYXC_ERR_PARSE_DATA, -19);
VYX_CONSTANT(VYXC_ERR_SEND, -20);
VYX_CONSTANT(VYXC_ERR_RECV, -21);
VYX_CONSTANT(VYXC_ERR_BIND_ADDR, -22);
VYX_CONSTANT(VYXC_ERR_BIND_SERVICE, -23);
VYX_CONSTANT(VYXC_ERR_REPEAT_CALL, -24);
VYX_CONSTANT(VYXC_ERR_INVALID_UOID, -25);
VYX_CONSTANT(VYXC_ERR_INVALID_EID, -26);
VYX_CONSTANT(VYXC_ERR_DEVICE_OFFLINE, -27);
VYX_CONSTANT(VYXC_ERR_SERVER, -28);
VYX_CONSTANT(VYXC_ERR_PEER_NOT_READY, -29);
VYX_CONSTANT(VYXC_ERR_PEER_NO_RESOURCE, -30);
VYX_CONSTANT(VYXC_ERR_ONLINE_REJECTED, -31);
VYX_CONSTANT(VYXC_ERR_ONLINE_ABORTED, -32);
VYX_CONSTANT(VYXC_ERR_OPEN_FILE, -33);
VYX_CONSTANT(VYXC_ERR_OVER_LIMIT, -34);
VYX_CONSTANT(VYXC_ERR_RELAY_DURATION, -35);
VYX_CONSTANT(VYXC_ERR_NO_SUCH_STREAM, -36);
VYX_CONSTANT(VYXC_ERR_NO_DEVICE_INFO, -37);
VYX_CONSTANT(VYXC_ERR_ENCRYPT_TYPE, -38);
VYX_CONSTANT(VYXC_ERR_VOD_BUFFER_LIMIT, -39);
VYX_CONSTANT(VYXC_ERR_PROTOCOL_UNSUPPORTED, -40);
VYX_CONSTANT(VYXC_ERR_PERMISSION_DENIED, -1001);
VYX_CONSTANT(VYXC_ERR_SERVICE_OCCUPIED, -1002);
VYX_CONSTANT(VYXC_LOG_ALL, 0);
VYX_CONSTANT(VYXC_LOG_DEBUG, 1);
VYX_CONSTANT(VYXC_LOG_INFO, 2);
VYX_CONSTANT(VYXC_LOG_NOTIFY, 3);
VYX_CONSTANT(VYXC_LOG_WARNING, 4);
VYX_CONSTANT(VYXC_LOG_ERROR, 5);
VYX_CONSTANT(VYXC_LOG_NONE, 6);
VYX_CONSTANT(VYXC_DEFAULT_MTU, 1200);
VYX_CONSTANT(VYXC_MAX_SERVERS, 6);
VYX_CONSTANT(VYXC_MAX_HOST, 255);
VYX_CONSTANT(VYXC_TRANS_UDP, 1);
VYX_CONSTANT(VYXC_TRANS_TCP, 2);
VYX_CONSTANT(VYXC_TRANS_UDP_THEN_TCP, 3);
VYX_CONSTANT(VYXC_DEFAULT_KVR_PORT, 35553);
VYX_CONSTANT(VYXC_EVENT_CONNECT, 1);
VYX_CONSTANT(VYXC_EVENT_ACCEPT, 2);
VYX_CONSTANT(VYXC_EVENT_DISCONNECTED, 3);
VYX_CONSTANT(VYXC_EVENT_DIRECT_PATH, 4);
VYX_CONSTANT(VYXC_CTYPE_TCP, 1);
VYX_CONSTANT(VYXC_CTYPE_RELAYED, 2);
VYX_CONSTANT(VYXC_PROTO_TCP, 0);
VYX_CONSTANT(VYXC_PROTO_UDT, 1);
VYX_CONSTANT(VYXC_ENCRYPT_ASK, 0);
VYX_CONSTANT(VYXC_ENCRYPT_OFF, 1);
VYX_CONSTANT(VYXC_ENCRYPT_ON, 2);
VYX_CONSTANT(VYXC_CONNECT_NO_NAT, 1);
VYX_CONSTANT(VYXC_CONNECT_NO_LAN_PROBE, 2);
VYX_CONSTANT(VYXC_CONNECT_TCP, 4);
VYX_CONSTANT(VYXC_CONNECT_EXCELLENT_MTS, 8);
VYX_CONSTANT(VYXC_SEARCH_EVENT_FOUND, 0);
VYX_CONSTANT(VYXC_SEARCH_EVENT_END, 1);
VYX_CONSTANT(VYXC_CRYPT_AES, 1);
VYX_CONSTANT(VYXC_CRYPT_RSA, 2);
VYX_CONSTANT(VYXC_SERVICE_EVENT_START, 0);
VYX_CONSTANT(VYXC_SERVICE_EVENT_STOP, 1);
VYX_CONSTANT(VYXC_FRAME_STOPPED, 0);
VYX_CONSTANT(VYXC_FRAME_METADATA, 1);
VYX_CONSTANT(VYXC_FRAME_VIDEO, 2);
VYX_CONSTANT(VYXC_FRAME_AUDIO, 3);
VYX_CONSTANT(VYXC_VIDEO_KEY_FRAME, 1);
VYX_CONSTANT(VYXC_CMD_USER_FIRST, 1025);
VYX_CONSTANT(VYXC_CMD_USER_LAST, 2048);
