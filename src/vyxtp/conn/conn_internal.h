// What the files of this folder share.
#pragma once

#include "kernel/log.h"
#include "vyxtp/conn/callback_scope.h"
#include "vyxtp/conn/conn.h"

namespace vyx {

// ---- conn_table.cpp ----

// New connections can be made between these two.
void vyx_conn_table_open(int kind);
void vyx_conn_table_close(int kind);
// Frees the table of a kind whose connections have all ended.
void vyx_conn_table_clear(int kind);

// The live connection with the lowest id above `at`, which starts at -1 and is moved on.
ConnRef vyx_conn_next(int kind, int& at);

// From now on lookups fail, though references may remain.
void vyx_conn_unlist(vyx_conn_t& conn);

// ---- conn_setup.cpp ----

// To the context's sizes for the connection's transport; a failure is only logged.
void set_buffer_sizes(const vyx_conn_t& conn, vyx_socket_t* socket);
// What the connection's session is made with.
SessionConfig session_config(const vyx_conn_t& conn);

// ---- conn_close.cpp ----

// A stay inside a connection's gate; false when that is shut. Its end may tear the connection down.
class ConnVisit {
public:
    explicit ConnVisit(vyx_conn_t& conn) : conn_(conn), entered_(conn.gate.enter()) {}
    ~ConnVisit();
    ConnVisit(const ConnVisit&) = delete;
    ConnVisit& operator=(const ConnVisit&) = delete;

    explicit operator bool() const { return entered_; }

private:
    CallbackScope scope_;
    vyx_conn_t& conn_;
    const bool entered_;
};

// Ends the connection without waiting: it is torn down now, or when the last visit ends.
void _vyx_conn_end_worker(vyx_conn_t& conn) noexcept;

// Waits for the set-up threads of connections that were closed from a callback.
void vyx_conn_join_orphaned_setup_threads();

// ---- conn_events.cpp. All of these are for the driving thread, during a visit. ----

// The event that reports the outcome of this connection's login.
int login_event_type(const vyx_conn_t& conn);

void raise_event(vyx_conn_t& conn, int type, int ec);
// Reports that the session cannot go on, by how far it had come, unless it has reported that itself.
void raise_session_failure(vyx_conn_t& conn, int login_ec);
void _vyx_conn_on_connect_result(vyx_conn_t& conn, int ec, const char* em, int dev_arg,
                                 const vyxc_dev_info_t* device);

// One pass of the session. A negative result has been reported, and the caller ends the connection.
int _vyx_conn_do_vyxtp_trans_proc(vyx_conn_t& conn, bool do_read, bool do_write) noexcept;

// ---- Everywhere ----

// The session, once the set-up thread has made it.
inline vyx_vyxtp_ctx_t* session_of(vyx_conn_t& conn) {
    Lock lock(conn.lock);
    return conn.session.get();
}

inline bool logs_in(const vyx_conn_t& conn) {
    return conn.user && conn.password;
}

inline int port_or_unknown(const vyx_sock_addr_t& address) {
    return address.family == AddressFamily::kNone ? -1 : address.port;
}

// Keeps an exception, a failed allocation's or a callback's, from skipping the rest of a connection's
// business or from ending a worker that others depend on. False when there was one.
template <class Work>
bool contained(const vyx_conn_t& conn, Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (...) {
        VYX_ERROR("exception caught, conn=%d", conn.id);
        return false;
    }
}

}  // namespace vyx
