#include "vyxtp/session/send_buffer.h"

#include <algorithm>
#include <array>

namespace vyx {
namespace {

// The storage grows in whole steps, with at least one to spare.
constexpr size_t kGrowthStep = 4096;

// Takes up to `most` off `count`, and returns how much that was.
size_t take(size_t& count, size_t most) {
    const size_t taken = std::min(count, most);
    count -= taken;
    return taken;
}

}  // namespace

int send_pieces(vyx_socket_t* socket, std::span<const Piece> pieces) {
    std::array<vyx_socket_iov_t, kMaxPieces> gathered;
    size_t count = 0;
    for (const Piece& piece : pieces) {
        if (!piece.bytes.empty()) gathered[count++] = piece.bytes;
    }
    return vyx_socket_send2(socket, std::span(gathered).first(count));
}

bool SendBuffer::reserve(size_t count) {
    if (count > kLimit - copied_.size()) return false;
    const size_t needed = copied_.size() + count;
    return needed <= copied_.capacity() || copied_.reserve((needed / kGrowthStep + 2) * kGrowthStep);
}

void SendBuffer::append(std::span<const Piece> pieces, size_t skip) {
    for (const Piece& piece : pieces) {
        const ByteView rest = piece.bytes.subspan(take(skip, piece.bytes.size()));
        if (rest.empty()) continue;
        if (piece.owner && !block_) {
            head_size_ = copied_.size();
            block_ = *piece.owner;
            range_ = rest;
        } else {
            std::copy(rest.begin(), rest.end(), copied_.spare().begin());
            copied_.commit(rest.size());
        }
    }
}

int SendBuffer::flush(vyx_socket_t* socket) {
    if (empty()) return 1;
    const ByteView copied = copied_;
    const Piece pieces[] = {{copied.first(head_size_)}, {range_}, {copied.subspan(head_size_)}};
    const int sent = send_pieces(socket, pieces);
    if (sent <= 0) return sent;
    consume(sent);
    return empty() ? 1 : 0;
}

void SendBuffer::consume(size_t count) {
    const size_t from_head = take(count, head_size_);
    head_size_ -= from_head;
    range_ = range_.subspan(take(count, range_.size()));
    if (range_.empty()) block_ = {};
    copied_.consume(from_head + count);
}

}  // namespace vyx
