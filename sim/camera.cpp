#include "sim/camera.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "kernel/clock.h"
#include "sim/clip.h"
#include "sim/messages.h"
#include "wire/pack.h"

namespace vyx::sim {

struct Camera::Journal {
    explicit Journal(const CameraOptions& options)
        : paced(options.paced),
          playback_ends(options.playback_ends),
          checked(options.checked),
          info(options.device.info) {}

    const std::vector<Frame> frames = split_frames(clip_bytes());
    const bool paced;
    const bool playback_ends;
    const std::optional<CheckedProfile> checked;
    const DeviceInfo info;

    mutable std::mutex lock;
    std::vector<std::string> received;
    std::vector<TalkFrame> talk;
    int refusal = 0;

    void note(std::string line) {
        const std::lock_guard guard(lock);
        received.push_back(std::move(line));
    }
};

namespace {

using std::to_string;

// A frame of video that falls due late goes out at once, but never more than these in one pass: a clock
// that jumps must not flood the queue.
constexpr uint64_t kMaxFramesPerPass = 5;

// Bulk frames queued on a stream and not yet taken by its socket: enough to keep any connection busy
// between two passes of the device, few enough that the queue stays small.
constexpr uint64_t kBulkWindow = 8;

// The messages of each session's streams that have gone to the socket, as their completion procs count
// them; for the bulk frames' window. The procs name a session by the device's id for it.
class Completions {
public:
    static void count(int conn_id, int stream, int /*service*/) {
        const std::lock_guard guard(lock());
        ++table()[{conn_id, stream}];
    }
    static uint64_t of(int conn_id, int stream) {
        const std::lock_guard guard(lock());
        const auto found = table().find({conn_id, stream});
        return found == table().end() ? 0 : found->second;
    }
    static void forget(int conn_id, int stream) {
        const std::lock_guard guard(lock());
        table().erase({conn_id, stream});
    }

private:
    static std::mutex& lock() {
        static std::mutex lock;
        return lock;
    }
    static std::map<std::pair<int, int>, uint64_t>& table() {
        static std::map<std::pair<int, int>, uint64_t> table;
        return table;
    }
};

const char* service_name(uint32_t service) {
    switch (service) {
        case kServiceCmd:
            return "cmd";
        case kServiceLive:
            return "live";
        case kServiceVod:
            return "vod";
        case kServiceDown:
            return "down";
        case kServiceChat:
            return "chat";
        case kServiceVod2:
            return "vod2";
        default:
            return "unknown";
    }
}

// 'text' when every byte is printable, else hex digits.
std::string describe(ByteView bytes) {
    bool printable = true;
    for (uint8_t byte : bytes) printable = printable && byte >= 0x20 && byte < 0x7F && byte != '\'';
    if (printable) {
        std::string quoted = "'";  // built in place: g++ 12 at -O3 warns falsely about "'" + text
        quoted += as_text(bytes);
        quoted += '\'';
        return quoted;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t byte : bytes) out.append({kDigits[byte >> 4], kDigits[byte & 15]});
    return out;
}

std::string text_of(const char* text) {
    return text ? text : "(none)";
}

std::string flag(protobuf_c_boolean has, protobuf_c_boolean value) {
    return has ? to_string(value ? 1 : 0) : "(none)";
}

template <class T>
std::string number(protobuf_c_boolean has, T value) {
    return has ? to_string(value) : "(none)";
}

// What one stream is sending.
struct Sending {
    uint32_t service = 0;
    bool metadata_sent = false;
    bool only_key_frames = false;
    bool closing = false;
    uint64_t started_ms = 0;
    uint64_t next_frame = 0;  // counted from the start, across loops of the clip
    // Downloads
    uint64_t offset = 0;
    uint32_t next_package = 0;
    uint32_t acknowledged = 0;
};

class CameraSession final : public Handler {
public:
    CameraSession(Camera::Journal& journal, int conn_id)
        : journal_(journal), info_(journal.info), conn_id_(conn_id) {}
    ~CameraSession() override {
        for (const auto& [stream, sending] : streams_) Completions::forget(conn_id_, stream);
    }

private:
    int start_service(vyx_vyxtp_ctx_t&, int stream, uint32_t service, ByteView request,
                      Buffer& response) override {
        Sending sending{.service = service, .started_ms = vyx_get_tick_ms()};
        std::string line = std::string(service_name(service)) + " start ";
        int err_code = 0;
        switch (service) {
            case kServiceLive:
                err_code = read_live_start(request, sending, line);
                break;
            case kServiceVod:
                err_code = read_vod_start(request, line);
                break;
            case kServiceVod2:
                err_code = read_vod2_start(request, line);
                break;
            case kServiceDown:
                err_code = read_down_start(request, sending, line);
                break;
            case kServiceChat:
                err_code = read_chat_start(request, line);
                break;
            default:
                journal_.note(line + "refused");
                return VYXC_ERR_PROTOCOL_UNSUPPORTED;
        }
        {
            const std::lock_guard guard(journal_.lock);
            if (err_code == 0) err_code = journal_.refusal;
        }
        journal_.note(line);
        if (pack_start_response(service, err_code, response) < 0) return VYXC_ERR_SERIALIZE;
        if (err_code == 0 && service != kServiceChat) {
            Completions::forget(conn_id_, stream);
            streams_[stream] = sending;
        }
        return 0;
    }

    int read_live_start(ByteView request, Sending& sending, std::string& line) {
        const auto start = unpack<VyxVyxtpStreamStartRequest>(request);
        if (!start) return (line += "unreadable", VYXC_ERR_PARSE_DATA);
        line += "channel=" + number(start->has_channel, start->channel) +
                " sub_stream=" + number(start->has_sub_stream, start->sub_stream) +
                " only_key_frame=" + flag(start->has_only_key_frame, start->only_key_frame) +
                " IE_enable=" + flag(start->has_ie_enable, start->ie_enable);
        sending.only_key_frames = start->only_key_frame;
        return 0;
    }

    int read_vod_start(ByteView request, std::string& line) {
        const auto start = unpack<VyxVyxtpVodStartRequest>(request);
        if (!start) return (line += "unreadable", VYXC_ERR_PARSE_DATA);
        line +=
            "path=" + text_of(start->path) + " start_pos=" + number(start->has_start_pos, start->start_pos);
        return is_recording(start->path) ? 0 : VYXC_ERR_OPEN_FILE;
    }

    int read_vod2_start(ByteView request, std::string& line) {
        const auto start = unpack<VyxVyxtpVod2StartRequest>(request);
        if (!start) return (line += "unreadable", VYXC_ERR_PARSE_DATA);
        line += "channel=" + number(start->has_channel, start->channel) +
                " start_pos=" + number(start->has_start_pos, start->start_pos);
        return 0;
    }

    int read_down_start(ByteView request, Sending& sending, std::string& line) {
        const auto start = unpack<VyxVyxtpDownStartRequest>(request);
        if (!start) return (line += "unreadable", VYXC_ERR_PARSE_DATA);
        line +=
            "path=" + text_of(start->path) + " start_pos=" + number(start->has_start_pos, start->start_pos);
        if (!is_recording(start->path)) return VYXC_ERR_OPEN_FILE;
        if (start->start_pos > clip_bytes().size()) return VYXC_ERR_INVALID_PARAM;
        sending.offset = start->start_pos;
        return 0;
    }

    int read_chat_start(ByteView request, std::string& line) {
        const auto start = unpack<VyxVyxtpChatStartRequest>(request);
        if (!start) return (line += "unreadable", VYXC_ERR_PARSE_DATA);
        line += "reserved=" + number(start->has_reserved, start->reserved);
        return 0;
    }

    static bool is_recording(const char* path) { return path && std::string_view(path) == kRecordingPath; }

    void on_stop(int stream, uint32_t service) override {
        streams_.erase(stream);
        Completions::forget(conn_id_, stream);
        journal_.note(std::string(service_name(service)) + " stop");
    }

    void on_message(vyx_vyxtp_ctx_t& session, int stream, uint32_t service, ByteView data) override {
        const auto frame = service == kServiceChat ? split_frame<VyxVyxtpChatFrame>(data) : std::nullopt;
        if (!frame) {
            journal_.note(std::string(service_name(service)) + " message " + describe(data));
            return;
        }
        const uint64_t timestamp = frame->header->timestamp;
        {
            const std::lock_guard guard(journal_.lock);
            journal_.talk.push_back({timestamp, {frame->payload.begin(), frame->payload.end()}});
        }
        Buffer echo;
        if (pack_chat_frame(timestamp, frame->payload, echo) > 0) send(session, stream, service, echo);
    }

    void on_request(vyx_vyxtp_ctx_t& session, int stream, uint32_t service, uint32_t command, uint32_t req_id,
                    ByteView data) override {
        if (service == kServiceCmd && req_id != 0) return answer(session, stream, command, req_id, data);
        const std::string name = service_name(service);
        const auto found = streams_.find(stream);
        if (service == kServiceCmd || found == streams_.end()) {
            return journal_.note(name + " notify " + to_string(command) + " " + describe(data));
        }
        Sending& sending = found->second;
        switch (service * 1000 + command) {
            case kServiceLive * 1000 + kNotifyFirst:
                return journal_.note("live keyframe");
            case kServiceLive * 1000 + kNotifySecond: {
                const auto mode = unpack<VyxVyxtpStreamSetMode>(data);
                if (mode) sending.only_key_frames = mode->only_key_frame;
                return journal_.note(
                    "live mode only_key_frame=" +
                    (mode ? flag(mode->has_only_key_frame, mode->only_key_frame) : "unreadable"));
            }
            case kServiceVod * 1000 + kNotifyFirst:
                return note_number<VyxVyxtpVodCmdSetSpeed>("vod speed=", data);
            case kServiceVod * 1000 + kNotifySecond:
                return note_number<VyxVyxtpVodCmdSkipTo>("vod skip_to=", data);
            case kServiceVod2 * 1000 + kNotifyFirst:
                return note_number<VyxVyxtpVod2CmdSetSpeed>("vod2 speed=", data);
            case kServiceVod2 * 1000 + kNotifySecond:
                return note_number<VyxVyxtpVod2CmdSkipTo>("vod2 skip_to=", data);
            case kServiceDown * 1000 + kNotifyFirst: {
                const auto ack = unpack<VyxVyxtpDownPackageAck>(data);
                if (ack && ack->has_pkg_id && ack->pkg_id < sending.next_package) ++sending.acknowledged;
                return journal_.note("down ack pkg_id=" +
                                     (ack ? number(ack->has_pkg_id, ack->pkg_id) : "unreadable"));
            }
            default:
                return journal_.note(name + " notify " + to_string(command) + " " + describe(data));
        }
    }

    template <class Control>
    void note_number(std::string line, ByteView data) {
        const auto control = unpack<Control>(data);
        if (!control) return journal_.note(line + "unreadable");
        if constexpr (requires { control->speed; }) {
            journal_.note(line + number(control->has_speed, control->speed));
        } else {
            journal_.note(line + number(control->has_pos, control->pos));
        }
    }

    // The command service's rpcs.
    void answer(vyx_vyxtp_ctx_t& session, int stream, uint32_t command, uint32_t req_id, ByteView param) {
        Buffer result;
        int ec = 0;
        switch (command) {
            case kCmdGetDevInfo:
                ec = answer_dev_info(param, result);
                break;
            case kCmdGetRecFileList:
                ec = answer_file_list(param, result);
                break;
            case kCmdGetRecFileDateList:
                ec = answer_date_list(param, result);
                break;
            case kCmdRemoteConfig:
                ec = answer_remote_config(param, result);
                break;
            default:
                journal_.note("cmd request " + to_string(command) + " " + describe(param));
                ec = VYXC_ERR_PROTOCOL_UNSUPPORTED;
        }
        vyx_vyxtp_send_response(session, stream, command, req_id, ec, result);
    }

    int answer_dev_info(ByteView param, Buffer& result) {
        const auto request = unpack<VyxVyxtpAppCmdGetDevInfoRequest>(param);
        if (!request) return (journal_.note("cmd dev_info unreadable"), VYXC_ERR_PARSE_DATA);
        journal_.note("cmd dev_info reserved=" + number(request->has_reserved, request->reserved));
        return pack_dev_info_response(info_, result) < 0 ? VYXC_ERR_SERIALIZE : 0;
    }

    template <class Request>
    bool note_query(const char* what, ByteView param) {
        const auto query = unpack<Request>(param);
        if (!query) return (journal_.note(std::string("cmd ") + what + " unreadable"), false);
        journal_.note(std::string("cmd ") + what + " channel=" + number(query->has_channel, query->channel) +
                      " start_time=" + number(query->has_start_time, query->start_time) +
                      " end_time=" + number(query->has_end_time, query->end_time));
        return true;
    }

    int answer_file_list(ByteView param, Buffer& result) {
        if (!note_query<VyxVyxtpAppCmdGetRecFileListRequest>("rec_file_list", param))
            return VYXC_ERR_PARSE_DATA;
        return pack_rec_file_list_response(clip_bytes().size(), result) < 0 ? VYXC_ERR_SERIALIZE : 0;
    }

    int answer_date_list(ByteView param, Buffer& result) {
        if (!note_query<VyxVyxtpAppCmdGetRecFileDateListRequest>("rec_file_date_list", param)) {
            return VYXC_ERR_PARSE_DATA;
        }
        return pack_rec_file_date_list_response(result) < 0 ? VYXC_ERR_SERIALIZE : 0;
    }

    int answer_remote_config(ByteView param, Buffer& result) {
        const auto request = unpack<VyxVyxtpAppCmdRemoteConfigRequest>(param);
        if (!request) return (journal_.note("cmd remote_config unreadable"), VYXC_ERR_PARSE_DATA);
        journal_.note("cmd remote_config command=" + number(request->has_command, request->command) +
                      " data=" + (request->has_data ? describe(view_of(request->data)) : "(none)"));
        return pack_remote_config_response(*request, result) < 0 ? VYXC_ERR_SERIALIZE : 0;
    }

    // ---- Sending ----

    void step(vyx_vyxtp_ctx_t& session) override {
        for (auto& [stream, sending] : streams_) {
            if (sending.closing) continue;
            const bool more = sending.service == kServiceDown ? send_packages(session, stream, sending)
                                                              : send_video(session, stream, sending);
            if (!more) {
                sending.closing = true;
                vyx_vyxtp_close_stream(session, stream);
            }
        }
    }

    // False once playback has sent the whole clip.
    bool send_video(vyx_vyxtp_ctx_t& session, int stream, Sending& sending) {
        Buffer message;
        if (!sending.metadata_sent) {
            const bool playback = sending.service != kServiceLive;
            if (pack_metadata_frame(playback ? kRecordingSeconds : 0, message) < 0) return true;
            sending.metadata_sent = send(session, stream, sending.service, message);
            return true;
        }
        if (journal_.checked && sending.service == kServiceLive) {
            send_checked(session, stream, sending, *journal_.checked);
            return true;
        }
        const std::vector<Frame>& frames = journal_.frames;
        const bool paced = journal_.paced;
        const uint64_t due =
            paced ? (vyx_get_tick_ms() - sending.started_ms) * kClipFramesPerSecond / 1000 + 1 : UINT64_MAX;
        for (uint64_t sent = 0; sending.next_frame < due && sent < (paced ? kMaxFramesPerPass : 1);) {
            if (sending.service != kServiceLive && sending.next_frame >= frames.size()) {
                return !journal_.playback_ends;
            }
            const uint64_t index = sending.next_frame;
            const Frame& frame = frames[index % frames.size()];
            if (sending.only_key_frames && !frame.key) {
                ++sending.next_frame;
                continue;
            }
            const uint64_t timestamp_ms = index * 1000 / kClipFramesPerSecond;
            if (pack_video_frame(frame.key ? kKeyFrame : kDeltaFrame, timestamp_ms, frame.data, message) <
                    0 ||
                !send(session, stream, sending.service, message)) {
                return true;
            }
            ++sending.next_frame;
            ++sent;
        }
        return true;
    }

    // Video frames at their rate, or bulk frames while the window has room; each one stamped as it goes.
    void send_checked(vyx_vyxtp_ctx_t& session, int stream, Sending& sending, CheckedProfile profile) {
        uint64_t due = UINT64_MAX, most = kMaxFramesPerPass;
        if (profile == CheckedProfile::kVideo && !journal_.paced) {
            most = 1;
        } else if (profile == CheckedProfile::kVideo) {
            due = (vyx_get_tick_ms() - sending.started_ms) * kCheckedFramesPerSecond / 1000 + 1;
        } else {
            due = Completions::of(conn_id_, stream) + kBulkWindow;
            most = kBulkWindow;
        }
        for (uint64_t sent = 0; sending.next_frame < due && sent < most; ++sent) {
            const uint64_t index = sending.next_frame;
            checked_frame_.resize(checked_frame_size(profile, index));
            checked_fill(checked_frame_, index, checked_clock_ns());
            Buffer message;
            const uint64_t timestamp_ms = index * 1000 / kCheckedFramesPerSecond;
            if (pack_video_frame(checked_is_key(profile, index) ? kKeyFrame : kDeltaFrame, timestamp_ms,
                                 checked_frame_, message) < 0 ||
                vyx_vyxtp_send_msg(session, {.stream_id = static_cast<uint16_t>(stream),
                                             .service_id = static_cast<uint16_t>(kServiceLive),
                                             .data = message,
                                             .done = &Completions::count}) != 0) {
                return;
            }
            ++sending.next_frame;
        }
    }

    // False once every package has been sent and acknowledged.
    bool send_packages(vyx_vyxtp_ctx_t& session, int stream, Sending& sending) {
        const ByteView file = clip_bytes();
        while (sending.offset < file.size() && sending.next_package - sending.acknowledged < kPackageWindow) {
            const ByteView payload =
                file.subspan(sending.offset).first(std::min(kPackageSize, file.size() - sending.offset));
            Buffer message;
            if (pack_down_package(sending.next_package, file.size(), sending.offset, payload, message) < 0 ||
                !send(session, stream, kServiceDown, message)) {
                return true;
            }
            sending.offset += payload.size();
            ++sending.next_package;
        }
        return sending.offset < file.size() || sending.acknowledged < sending.next_package;
    }

    static bool send(vyx_vyxtp_ctx_t& session, int stream, uint32_t service, ByteView message) {
        return vyx_vyxtp_send_msg(
                   session, {static_cast<uint16_t>(stream), static_cast<uint16_t>(service), message}) == 0;
    }

    Camera::Journal& journal_;
    const DeviceInfo& info_;
    const int conn_id_;
    std::map<int, Sending> streams_;
    std::vector<uint8_t> checked_frame_;
};

}  // namespace

Camera::Camera(CameraOptions options)
    : journal_(std::make_unique<Journal>(options)),
      device_(std::move(options.device), [journal = journal_.get()](int conn_id) {
          return std::make_unique<CameraSession>(*journal, conn_id);
      }) {}

Camera::~Camera() = default;

const vyx_sock_addr_t& Camera::address() const {
    return device_.address();
}

int Camera::sessions() const {
    return device_.sessions();
}

void Camera::refuse_starts(int err_code) {
    const std::lock_guard guard(journal_->lock);
    journal_->refusal = err_code;
}

void Camera::send_command_notify(uint32_t command, ByteView data) {
    device_.with_sessions(
        [&](vyx_vyxtp_ctx_t& session) { vyx_vyxtp_send_notify(session, kSystemStream, command, data); });
}

std::vector<std::string> Camera::received() const {
    const std::lock_guard guard(journal_->lock);
    return journal_->received;
}

void Camera::join(Cloud& cloud, const JoinOptions& options) {
    agent_ = std::make_unique<CloudAgent>(
        device_, cloud, options, [journal = journal_.get()](std::string line) { journal->note(line); });
}

LanAnswerer& Camera::answer_lan(uint16_t port) {
    lan_ = std::make_unique<LanAnswerer>(device_, port);
    return *lan_;
}

std::optional<vyx_sock_addr_t> Camera::lan_search() const {
    if (!agent_) return std::nullopt;
    return agent_->lan_search();
}

std::vector<TalkFrame> Camera::talk() const {
    const std::lock_guard guard(journal_->lock);
    return journal_->talk;
}

}  // namespace vyx::sim
