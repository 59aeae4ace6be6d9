// The socket event service: a small reactor without a thread. Its owner runs a pass now and then.
//
// No lock is held during a wait or a callback. A callback may therefore add and remove sockets, its own
// included, and another thread may remove and close a socket during a wait. Only a callback that is
// already being called can still be handed that socket.
#pragma once

#include <cstdint>

#include "kernel/owned.h"
#include "net/socket.h"

namespace vyx {

using vyx_serv_io_proc_t = void (*)(vyx_socket_t* socket, void* user);
using vyx_serv_timer_proc_t = void (*)(vyx_socket_t* socket, int timer, void* user);

// A socket is polled only for what it has a callback for.
struct vyx_serv_callbacks_t {
    vyx_serv_io_proc_t on_read = nullptr;
    vyx_serv_io_proc_t on_write = nullptr;
    vyx_serv_timer_proc_t on_timer = nullptr;
    void* user = nullptr;
};

struct vyx_serv_t;

// Closes no socket.
void vyx_serv_destroy(vyx_serv_t* serv);
using vyx_serv_ptr = Owned<vyx_serv_t, vyx_serv_destroy>;

// Null when there is no memory. A service without a lock is for one thread only.
vyx_serv_ptr vyx_serv_create(bool with_lock);

// 0, also for a socket that is there already and stays as it is; -1 when the service is full.
int vyx_serv_add_socket(vyx_serv_t& serv, vyx_socket_t* socket, const vyx_serv_callbacks_t& callbacks);

// Each returns 0, or -1 for a socket that is not registered.
int vyx_serv_set_socket_cbs(vyx_serv_t& serv, vyx_socket_t* socket, const vyx_serv_callbacks_t& callbacks);
int vyx_serv_del_socket(vyx_serv_t& serv, vyx_socket_t* socket);
// `timer` must be 0. It fires once, at `deadline_ms` of vyx_get_tick_ms; a deadline of 0 clears it.
int vyx_serv_set_timer(vyx_serv_t& serv, vyx_socket_t* socket, int timer, uint64_t deadline_ms);

size_t vyx_serv_socket_count(vyx_serv_t& serv);

// While a poll waits on a socket, the system keeps it alive: a socket that was deleted and closed
// meanwhile still holds its port until that wait ends. This returns once every wait that may have
// included such a socket has ended, or after `limit_ms`; false on the limit. For an owner that is to bind
// the same port again. A service without a lock has no other thread to wait for.
bool vyx_serv_wait_polls_done(vyx_serv_t& serv, int limit_ms);

// One wait of up to `ms`, on the oldest socket or on all, and the callbacks of what is ready. Above 0
// when something was, 0 when nothing was, -1 on failure or without sockets.
int vyx_serv_poll_first(vyx_serv_t& serv, int ms);
int vyx_serv_poll(vyx_serv_t& serv, int ms);

void vyx_serv_proc_timers(vyx_serv_t& serv);

// One pass: whichever poll suits the number of sockets, then the timers. Returns the poll's result;
// after -1 nothing has waited, so a looping owner sleeps instead.
int vyx_serv_run_pass(vyx_serv_t& serv, int ms);

}  // namespace vyx
