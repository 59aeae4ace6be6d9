// The bodies of the connection exports, after their arguments have been checked.
#pragma once

namespace vyx {

// The new connection's id, or an error with no connection left behind. `host` is not null.
int vyx_connect_by_hostname(const char* host, int port, const char* user, const char* pwd, int proto,
                            int encrypt);
// The same for a device found by its id through the cloud. No text is null.
int vyx_connect_by_quelbrix(const char* eid, const char* user, const char* pwd, int option, int flags);
void vyx_close_conn(int conn_id);

}  // namespace vyx
