// What the five media services share. Each registers a service record in the stream service table,
// opens a session stream with its encoded start request, hears the device's start response as the
// start event (a refusal closes the stream), sends its controls as notifications on the stream, cuts
// each stream message into [BE32 header length][header][payload], and reports the stream's end as the
// stop event. The services add their messages and their log lines.
//
// The procs of a record run on the connection's driving thread with no lock held (sdk_ctx.h); each
// begins with a Visit, and does nothing while the module is not registered.
#pragma once

#include <atomic>
#include <optional>

#include "client/services/callback_gate.h"
#include "kernel/log.h"
#include "kernel/thread.h"
#include "vyxtp/conn/conn.h"
#include "vyxtp/conn/sdk_ctx.h"
#include "wire/pack.h"

namespace vyx {

// The log lines of the start and stop events, which differ only in their words.
struct MediaTexts {
    const char* start_unreadable;      // conn
    const char* start_refused;         // ret, conn
    const char* start_event;           // conn, stream, ec
    const char* start_event_returned;  // conn, stream, ec
    const char* stop_event;            // conn, stream
    const char* stop_event_returned;   // conn, stream
};

// The step of an open or a control that failed, for the service's own log line.
enum class MediaStep { kUnknownConn, kUnencodable, kSendFailed };

// A module's registration. The procs of `kRecord` reach the application through visit().
template <class DataProc, const vyx_service_t& kRecord>
class MediaModule {
public:
    // 0, VYXC_ERR_INVALID_PARAM without a data proc, VYXC_ERR_NOT_READY before the kit's init. A failed
    // init changes nothing. `prepare` readies the module's own state once both checks have passed, before
    // the record is in the table.
    template <class Prepare>
    int init(vyxc_service_event_proc_t event, DataProc data, Prepare&& prepare) {
        if (!data) return VYXC_ERR_INVALID_PARAM;
        if (!vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
        Lock lock(lock_);
        prepare();
        event_ = event;
        data_ = data;
        vyx_sdk_ctx(kKindAdk).stream_services.add(kRecord);
        gate_.open();
        return 0;
    }

    int init(vyxc_service_event_proc_t event, DataProc data) {
        return init(event, data, [] {});
    }

    void release() noexcept {
        Lock lock(lock_);
        const uint32_t shut_at = gate_.shut();
        vyx_sdk_ctx(kKindAdk).stream_services.remove(kRecord.id);
        lock.unlock();
        gate_.wait_until_left(shut_at);
    }

    // One proc's stay, with the application's procs as they were registered.
    class Visit {
    public:
        explicit Visit(MediaModule& module)
            : visit_(module.gate_), event(module.event_), data(module.data_) {}
        explicit operator bool() const { return static_cast<bool>(visit_); }

    private:
        const GateVisit visit_;

    public:
        const vyxc_service_event_proc_t event;
        const DataProc data;
    };

    Visit visit() { return Visit(*this); }

private:
    vyx_mutex_t lock_;  // orders init against release; never held while waiting
    CallbackGate gate_;
    std::atomic<vyxc_service_event_proc_t> event_ = nullptr;
    std::atomic<DataProc> data_ = nullptr;
};

// ---- From the application's threads ----

// The connection of a call that needs the kit: empty, with `ec` set, when there is none.
ConnRef media_conn(int conn_id, int& ec);

// Opens a stream of `service` with `request` as its open data: the new stream's id, or an error that
// `log_failure(step, ec)` has been told of (all but the kit's absence).
template <class Request, class LogFailure>
int open_media_stream(int conn_id, uint32_t service, const Request& request, LogFailure&& log_failure) {
    int ec = 0;
    const ConnRef conn = media_conn(conn_id, ec);
    if (!conn) {
        if (ec == VYXC_ERR_INVALID_HANDLE) log_failure(MediaStep::kUnknownConn, ec);
        return ec;
    }
    Buffer packed;
    if (pack<Request>(request, packed) < 1) {
        log_failure(MediaStep::kUnencodable, VYXC_ERR_SERIALIZE);
        return VYXC_ERR_SERIALIZE;
    }
    const int stream = vyx_conn_open_stream(*conn, service, packed);
    if (stream < 0) log_failure(MediaStep::kSendFailed, stream);
    return stream;
}

// Sends a notification of `type` on the stream: 0, or an error as above.
template <class LogFailure>
int send_media_notify(int conn_id, int stream, uint32_t type, ByteView body, LogFailure&& log_failure) {
    int ec = 0;
    const ConnRef conn = media_conn(conn_id, ec);
    if (!conn) {
        if (ec == VYXC_ERR_INVALID_HANDLE) log_failure(MediaStep::kUnknownConn, ec);
        return ec;
    }
    ec = vyx_conn_send_notify(*conn, stream, type, body);
    if (ec != 0) log_failure(MediaStep::kSendFailed, ec);
    return ec;
}

// The same with the encoded `control` as its body, which the session copies.
template <class Control, class LogFailure>
int send_media_control(int conn_id, int stream, uint32_t type, const Control& control,
                       LogFailure&& log_failure) {
    Buffer packed;
    if (pack<Control>(control, packed) < 0) {
        log_failure(MediaStep::kUnencodable, VYXC_ERR_SERIALIZE);
        return VYXC_ERR_SERIALIZE;
    }
    return send_media_notify(conn_id, stream, type, packed, log_failure);
}

// Only asks: the stop event follows. Does nothing before the kit's init.
void vyxc_close_conn_stream(int conn_id, int stream) noexcept;

// ---- From the procs ----

// The device's answer to an open, decoded as `Response` (which has `err_code`), and the code of the
// start event. A refused or unreadable start closes the stream; a start that failed in the session
// (`ec` on entry) is reported as it is.
template <class Response>
struct StartAnswer {
    int ec = 0;
    Unpacked<Response> response;
};

template <class Response>
StartAnswer<Response> read_start_answer(const MediaTexts& texts, int conn, int stream, int ec,
                                        ByteView data) {
    if (ec != 0) return {ec, nullptr};
    auto response = unpack<Response>(data);
    if (!response) {
        vyxc_close_conn_stream(conn, stream);
        VYX_ERROR(texts.start_unreadable, conn);
        return {VYXC_ERR_PARSE_DATA, nullptr};
    }
    ec = response->err_code;
    if (ec != 0) {
        vyxc_close_conn_stream(conn, stream);
        VYX_ERROR(texts.start_refused, ec, conn);
    }
    return {ec, std::move(response)};
}

// The start and stop events, to an event proc that may be null.
void report_start(const MediaTexts& texts, vyxc_service_event_proc_t event, int conn, int stream, int ec,
                  const void* info);
void report_stop(const MediaTexts& texts, vyxc_service_event_proc_t event, int conn, int stream,
                 const void* info);

// One stream message, cut into its header and what follows.
template <class Header>
struct Framed {
    Unpacked<Header> header;  // null when the message did not parse
    int failure = 0;          // then 0 when it is cut short, -1 when the header does not decode
    size_t header_size = 0;   // the length prefix and the header
    ByteView rest;

    // The payload of `length` bytes; nothing when fewer follow the header. Bytes beyond it are ignored.
    std::optional<ByteView> payload(uint32_t length) const {
        if (length > rest.size()) return std::nullopt;
        return rest.first(length);
    }
};

template <class Header>
Framed<Header> split_frame(ByteView message) {
    ByteReader in(message);
    const auto encoded = in.length_prefixed();
    if (!encoded) return {};
    Framed<Header> framed{unpack<Header>(*encoded), -1, kLengthPrefixSize + encoded->size(), in.rest()};
    if (framed.header) framed.failure = 0;
    return framed;
}

// The connection that a message arrived on, with the reference that its handling holds: empty, after
// "invalid conn id", when it has gone.
ConnRef message_conn(int conn_id, int stream, ByteView message);

// The log lines of a message whose header gives the length of the payload after it.
struct PayloadFrameTexts {
    const char* parse_failed;  // ret, conn, stream, data_len
    const char* cut_short;     // conn, stream, data_len, header_len, the payload's length
};

// A message [BE32 L][Header][the header's `playload` bytes], and the reference to its connection.
template <class Header>
struct PayloadFrame {
    ConnRef conn;
    Unpacked<Header> header;
    ByteView payload;
};

// Nothing, once the service's log line is written, when the connection has gone, the message does not
// parse, or fewer bytes follow the header than it promises.
template <class Header>
std::optional<PayloadFrame<Header>> read_payload_frame(const PayloadFrameTexts& texts, int conn_id,
                                                       int stream, ByteView message) {
    ConnRef conn = message_conn(conn_id, stream, message);
    if (!conn) return std::nullopt;
    const int length = static_cast<int>(message.size());
    auto framed = split_frame<Header>(message);
    if (!framed.header) {
        VYX_ERROR(texts.parse_failed, framed.failure, conn_id, stream, length);
        return std::nullopt;
    }
    const uint32_t promised = framed.header->playload;
    const auto payload = framed.payload(promised);
    if (!payload) {
        VYX_ERROR(texts.cut_short, conn_id, stream, length, static_cast<int>(framed.header_size),
                  static_cast<int>(promised));
        return std::nullopt;
    }
    return PayloadFrame<Header>{std::move(conn), std::move(framed.header), *payload};
}

}  // namespace vyx
