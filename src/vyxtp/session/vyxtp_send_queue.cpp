#include "vyxtp/session/vyxtp_send_queue.h"

#include <algorithm>

#include "vyxtp/session/crypt.h"
#include "vyxtp/session/sizes.h"
#include "wire/pack.h"

namespace vyx {
namespace {

// What is left of a trunk after its header and the most padding that encryption adds.
constexpr size_t kMaxChunkSize = kMaxTrunkSize - kTrunkHeaderSize - kAesBlockSize;

// One for each stream id. Only a peer that keeps asking without reading has more waiting.
constexpr size_t kMaxAnswers = 65536;

bool take_ownership(vyx_vyxtp_msg_t& message) {
    if (message.owner) return true;
    message.owner = Ref<uint8_t>::bytes(message.data.size());
    if (!message.owner) return false;
    std::copy(message.data.begin(), message.data.end(), message.owner.get());
    message.data = {message.owner.get(), message.data.size()};
    return true;
}

}  // namespace

ByteView write_message_header(uint32_t service, size_t body_size, MessageHeaderArea& area) {
    auto header = make_message<VyxVyxtpMessageHeader>();
    VYX_SET(header, service_id, service);
    VYX_SET(header, playload, static_cast<uint32_t>(body_size));
    return ByteView(area).first(pack_prefixed_into(header, area));
}

int vyx_vyxtp_send_queue_push(vyx_vyxtp_send_queue_t& queue, Lane lane, vyx_vyxtp_msg_t message,
                              bool is_answer) {
    if ((is_answer && queue.answers == kMaxAnswers) || !take_ownership(message)) return -1;
    auto& entries = queue.lanes[static_cast<size_t>(lane)];
    const bool live = message.service_id == kServiceLive;
    vyx_vyxtp_send_queue_t::Entry entry = {std::move(message), is_answer};
    if (!vyx_list_insert_after(entries, entries.tail(), std::move(entry))) return -1;
    if (is_answer) ++queue.answers;
    if (live) ++queue.live_messages;
    return 0;
}

std::optional<Chunk> vyx_vyxtp_send_queue_next_chunk(vyx_vyxtp_send_queue_t& queue) {
    for (auto& lane : queue.lanes) {
        if (!queue.current_lane && !lane.empty()) queue.current_lane = &lane;
    }
    if (!queue.current_lane) return std::nullopt;

    const vyx_vyxtp_msg_t& message = queue.current().message;
    ByteView header;
    if (queue.offset == 0)
        header = write_message_header(message.service_id, message.data.size(), queue.header_area);
    const ByteView rest = message.data.subspan(queue.offset);
    const ByteView data = rest.first(std::min(rest.size(), kMaxChunkSize - header.size()));
    return Chunk{message.stream_id, message.service_id, header, {data, &message.owner}};
}

vyx_vyxtp_msg_done_proc vyx_vyxtp_send_queue_chunk_done(vyx_vyxtp_send_queue_t& queue, const Chunk& chunk) {
    const auto& entry = queue.current();
    queue.offset += chunk.data.bytes.size();
    if (queue.offset < entry.message.data.size()) return nullptr;

    const vyx_vyxtp_msg_done_proc done = entry.message.done;
    if (entry.is_answer) --queue.answers;
    if (entry.message.service_id == kServiceLive) --queue.live_messages;
    vyx_list_remove(*queue.current_lane, queue.current_lane->head());
    queue.current_lane = nullptr;
    queue.offset = 0;
    return done;
}

void vyx_vyxtp_send_queue_release(vyx_vyxtp_send_queue_t& queue) {
    for (auto& lane : queue.lanes) vyx_list_clear(lane);
    queue.current_lane = nullptr;
    queue.offset = queue.answers = queue.live_messages = 0;
}

}  // namespace vyx
