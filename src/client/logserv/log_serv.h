// The UDP log service: a diagnostic tool on the allowed host registers with the lowest level it wants,
// and from then on gets every line of the app kit's log at that level or above, one datagram a line,
// until it has not renewed its registration for kLogServLapseMs.
//
// Its thread "vyx_log_serv" receives the registrations and lets them lapse; the lines are sent by
// whichever thread logs them, through the log's callback. Start and stop are for the thread that starts
// and stops the kit; the rest may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "kernel/bytes.h"

namespace vyx {

constexpr uint16_t kLogServPort = 16413;

// Only the app kit's log is served. Registrations are taken from the one IPv4 address of the key
// `log_serv_peer`, or from the local host when the key is unset or holds no such address. 0; or
// VYXC_ERR_INVALID_PARAM for another kind, VYXC_ERR_REPEAT_CALL while it runs, VYXC_ERR_BIND_ADDR when
// the port cannot be had (another process may serve it), VYXC_ERR_NO_MEMORY or VYXC_ERR_START_THREAD,
// with nothing running.
int vyx_log_serv_start(int kind);
// Switches the forwarding off, and waits for the thread a while. Once it has returned no line is sent,
// and a line being logged meanwhile is either sent before or not at all. Harmless when not started.
void vyx_log_serv_stop(int kind);

// The port it is bound to; 0 while it is not running.
uint16_t vyx_log_serv_port(int kind);
// The subscriber's level; VYXC_LOG_NONE when there is none.
int vyx_log_serv_level(int kind);

// The level that a tool's registration asks for, VYXC_LOG_ALL when it names none; nothing, with a warning
// for one that is malformed, when the datagram is not a registration.
std::optional<uint32_t> parse_log_registration(ByteView packet);

// For tests: the port that later starts bind, 0 for one that the system picks.
void vyx_log_serv_set_port_for_test(uint16_t port);

}  // namespace vyx
