// Driver 0: the system's own sockets.
#pragma once

#include "net/socket.h"

namespace vyx {

void vyx_sys_fill_socket_ops(vyx_socket_ops_t& ops);

}  // namespace vyx
