// The core: what the kit starts once however often it is initialised, and keeps until the last
// release. Both calls are for the application thread that initialises and releases the kit.
#pragma once

namespace vyx {

// 0, or the first failing step's code, in which case what the steps had started is stopped again.
// `upnp_desc` names the port mappings that UPnP makes.
int vyx_sdk_priv_init(const char* upnp_desc);

// Undoes one vyx_sdk_priv_init; the last stops the core, the network layer's threads included.
// Harmless without one. The settings that were read stay as they are.
void vyx_sdk_priv_release();

// The reliable-UDP library's log sink, installed by the core: each line at the debug level.
void vyx_sdk_udt_log(const char* text, int length);

}  // namespace vyx
