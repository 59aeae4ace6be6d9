// The LAN search service: finds devices on the local networks without any server, and reads or replaces
// a device's list of directory servers, over the broadcast socket set. Its timer and its packets are
// handled on the client worker's thread, and so are the application's search callbacks.
#pragma once

#include <cstdint>

#include "kernel/bytes.h"
#include "platform/address.h"
#include "vyx_client.h"

namespace vyx {

// How long a directory-server call waits for the device's answer, after the name has been resolved.
constexpr uint64_t kKvrAnswerWaitMs = 5000;
constexpr int kKvrResolveMs = 10'000;
// The shortest search.
constexpr uint64_t kMinSearchMs = 200;
// At most this many addresses after the first in one scan.
constexpr uint32_t kMaxScanSpan = 256;

// Stops a service that runs, then starts on the client worker's event service: 0; VYXC_ERR_NOT_READY
// without a client worker; or the error of building the sockets.
int vyxc_start_search_service(uint16_t local_port, uint16_t device_port, const char* adapter_mac,
                              vyxc_search_proc_t search_proc);
// Harmless when stopped, also from inside the service's own callback. Outside a callback it returns once
// a callback that is running has returned, and none starts after it.
void vyxc_stop_search_service();
// After a network change: ends the broadcast search's idle state and rebuilds every socket. 0, or the
// rebuild's error.
int vyxc_reset_search_service();

// The port devices are asked on, or 0 while the service is stopped.
uint16_t vyxc_search_device_port();

// A broadcast search on every IPv4 network.
int vyxc_search_device(uint32_t type, int timeout_ms);
// A search of every address from `start_ip` to `end_ip`, both numeric and of one family.
int vyxc_search_scan_device(uint32_t type, const char* start_ip, const char* end_ip, int timeout_ms);

// Both block for up to kKvrResolveMs plus kKvrAnswerWaitMs. 0; VYXC_ERR_USER_VERIFY when the device
// refuses the login; VYXC_ERR_FAILED when it fails the request or does not answer; VYXC_ERR_NOT_READY,
// VYXC_ERR_SERIALIZE, VYXC_ERR_PARSE_ADDR, VYXC_ERR_NO_MEMORY. Calls of one kind take turns.
int vyxc_search_set_device_kvr(const char* device_host, const char* const* hosts, int count, uint32_t port,
                               const char* user, const char* pwd, uint32_t trans_mode);
// On 0 `out` holds the device's list, which vyxc_free_device_kvr_info frees.
int vyxc_search_get_device_kvr(const char* device_host, const char* user, const char* pwd,
                               vyxc_kvr_info_t& out, uint32_t& trans_mode_out);
void vyxc_search_free_kvr_info(vyxc_kvr_info_t* info);

// A datagram or a TCP answer from `from`, as the broadcast set hands it to the service on the client
// worker's thread: a device's answer to a search or to a directory-server call. Anything else is
// ignored. Also for whatever plays the device in the kit's own tests.
void vyxc_search_take_answer(ByteView data, const vyx_sock_addr_t& from);

}  // namespace vyx
