// The service clients as one layer.
#pragma once

namespace vyx {

// Forgets every module's registration and state. For the kit's init and release, which clear the
// service tables: called from an application thread, it returns once no module callback is running.
void vyx_services_reset() noexcept;

}  // namespace vyx
