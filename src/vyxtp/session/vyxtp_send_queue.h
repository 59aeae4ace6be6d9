// Decides which message goes next, and cuts it into chunks that fit one trunk each.
#pragma once

#include <array>
#include <optional>

#include "kernel/list.h"
#include "vyxtp/session/send_buffer.h"
#include "vyxtp/session/vyxtp.h"

namespace vyx {

// Room for [BE32 length][VyxVyxtpMessageHeader] with the longest numbers: two tags and two varints.
using MessageHeaderArea = std::array<uint8_t, 4 + 2 * (1 + 5)>;

// What stands in front of a message's body. It lies in `area`.
ByteView write_message_header(uint32_t service, size_t body_size, MessageHeaderArea& area);

// Commands overtake data, though never a message that has begun.
enum class Lane { kCommand, kData };

// Valid until it is reported done or the queue is released, whatever is pushed meanwhile.
struct Chunk {
    uint16_t stream_id = 0;
    uint16_t service_id = 0;
    ByteView header;  // of a message's first chunk only
    Piece data;
};

// Nothing here throws. The session does the locking.
struct vyx_vyxtp_send_queue_t {
    struct Entry {
        vyx_vyxtp_msg_t message;
        bool is_answer;
    };
    using Entries = vyx_list_t<Entry>;

    // Whether the peer has some, but not all, of a message on that stream.
    bool is_mid_message(int stream) const { return offset > 0 && current().message.stream_id == stream; }
    const Entry& current() const { return current_lane->head()->payload; }

    std::array<Entries, 2> lanes;     // by priority
    Entries* current_lane = nullptr;  // its first entry is being sent
    size_t offset = 0;                // how much of that has gone out
    size_t answers = 0;
    size_t live_messages = 0;  // of the live stream, waiting or partly sent: a sign of a slow path
    MessageHeaderArea header_area{};
};

// Data without an owner is copied. An answer is a message that the peer asked for. 0; or -1 without
// memory, and for an answer when too many of those are waiting.
int vyx_vyxtp_send_queue_push(vyx_vyxtp_send_queue_t& queue, Lane lane, vyx_vyxtp_msg_t message,
                              bool is_answer = false);

// Nothing when the queue is empty. The same chunk comes again until it is reported done.
std::optional<Chunk> vyx_vyxtp_send_queue_next_chunk(vyx_vyxtp_send_queue_t& queue);
// The chunk has gone out. After a message's last one, that message's completion proc; else null.
vyx_vyxtp_msg_done_proc vyx_vyxtp_send_queue_chunk_done(vyx_vyxtp_send_queue_t& queue, const Chunk& chunk);

// Drops everything, and calls no completion proc.
void vyx_vyxtp_send_queue_release(vyx_vyxtp_send_queue_t& queue);

}  // namespace vyx
