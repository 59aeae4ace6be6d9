// The pool of workers that drive connections once they are set up. A worker is made when the ones
// before it are full, and stays until the pool is released.
//
// Lock order: the pool's, then a worker's, then that worker's event service's. A worker holds none of
// them while it steps its connections: it works through a snapshot.
#pragma once

#include <atomic>

#include "vyxtp/conn/conn.h"

namespace vyx {

// As many as one event service can poll.
constexpr int kMaxConnsPerWorker = static_cast<int>(kMaxPolledSockets);

// Connections for each worker: 1 to kMaxConnsPerWorker.
extern std::atomic<int> g_vyx_worker_instance_max_size;

// Returns 0.
int vyx_conn_worker_init();
// Stops the workers. A connection that is still bound is closed, as vyx_conn_disconnect would.
void vyx_conn_worker_release();

// Gives the connection to the first worker of the socket's driver that has room. 0 or -1.
int vyx_conn_worker_bind_conn(vyx_conn_t& conn, vyx_socket_t* socket) noexcept;

// Takes the connection from the worker that has it, and its socket as bound from that worker's event
// service. 0, or -1 when no worker has it. The socket may be closed straight afterwards.
int vyx_conn_worker_unbind_conn(vyx_conn_t& conn) noexcept;

// Moves the connection, whose session reads `to` now, to a worker of `to`'s driver. For its driving
// thread, as the last thing its step does: another worker's thread may drive the connection as soon as
// this has bound it. 0, or -1 when no worker took it.
int vyx_conn_worker_update_conn(vyx_conn_t& conn, vyx_socket_t* to) noexcept;

}  // namespace vyx
