// Bringing the kit up and down, in the order its parts depend on each other. For the application's
// one lifecycle thread; everything else only asks whether the kit is up.
#pragma once

namespace vyx {

// Returns VYXC_ERR_REPEAT_CALL, and changes nothing, while the kit is up. Any other failure has
// released the kit again. Null texts count as empty.
int vyx_kit_init(const char* work_dir, int trans_port, const char* upnp_desc, int client_type,
                 const char* country_code);
// Harmless when the kit is down. Refused from inside a callback, which it would have to wait for.
void vyx_kit_release();
// Reopens the trans port after a network change, on its port or one of the next four. A connect that was
// still being found through the cloud ends with VYXC_ERR_CONNECT_FAILED. 0, VYXC_ERR_NOT_READY, or the
// error of the last try, after which the next reset tries again. Refused from inside a callback, with
// VYXC_ERR_REPEAT_CALL: it would wait for the worker that runs it.
int vyx_kit_reset();

}  // namespace vyx
