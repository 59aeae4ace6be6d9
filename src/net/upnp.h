// The UPnP port-mapping manager: keeps a UDP mapping on the LAN's internet gateway for each local port it
// is given, so that the gateway's outside address and the mapped port can be offered to peers as a way
// in. Its thread "vyx_upnp_worker" is the only one that talks to the gateway: it refreshes the mappings
// every 15 minutes and whenever asked. Init and uninit are for the thread that starts and stops the kit;
// the other calls return at once, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/address.h"

namespace vyx {

// Whether the manager maps ports. On from the start; kept across releases, so that the application may
// set it before the kit starts.
extern std::atomic<bool> upnp_enabled;

// Starts the manager, whose mappings carry `description` (cut at 255 characters), after stopping one that
// runs. 0, or VYXC_ERR_START_THREAD or VYXC_ERR_NO_MEMORY with nothing started.
int vyx_upnp_init(std::string_view description);
// Stops it and forgets its ports. Its mappings stay on the gateway until their lease ends, so that a
// kit started again within it finds them and maps nothing new. It waits a second at most: a worker
// that is still held up by the gateway then finishes its current request on its own and maps nothing
// more. Harmless when not started.
void vyx_upnp_uninit();

// Maps `local_port` from the next update on; a port that is mapped already counts as unmapped until
// then. 0, or -1 when the manager is not running or has no room.
int vyx_upnp_add_port(uint16_t local_port);

// The gateway's outside address with the port mapped to `local_port`, once an update has made or found
// the mapping and read a usable outside address; nothing otherwise. An update that cannot reach the
// gateway changes none of it.
std::optional<vyx_sock_addr_t> vyx_upnp_get_mapped_addr(uint16_t local_port);

// The gateway's outside address, with port 0, when `text` is a usable IPv4 address. A gateway that has
// none may say so with an empty text, with 0.0.0.0 or with anything else.
std::optional<vyx_sock_addr_t> vyx_upnp_parse_external_ip(std::string_view text);

// Turns mapping on or off. On asks for an update at once; off drops a request not yet begun, and keeps
// what is known.
void vyx_upnp_enable(bool enable);
// Asks for an update, when mapping is on: for when the host's addresses have changed.
void vyx_upnp_request_update();

}  // namespace vyx
