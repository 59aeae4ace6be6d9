// The bodies of the connection exports, after their arguments have been checked.
#pragma once

namespace vyx {

// The new connection's id, or an error with no connection left behind. `host` is not null.
int vyx_connect_by_hostname(const char* host, int port, const char* user, const char* pwd, int proto,
                            int encrypt);
void vyx_close_conn(int conn_id);

}  // namespace vyx
