#pragma once

#include <span>

#include "kernel/buffer.h"
#include "kernel/ref.h"
#include "net/socket.h"

namespace vyx {

// Part of a trunk. With an owner, it lies in that block and is kept by reference if it has to wait.
struct Piece {
    ByteView bytes;
    const Ref<uint8_t>* owner = nullptr;
};

// What a socket has not taken yet. It goes out in this order: the copied bytes that came before the
// block, the range of one block, and the copied bytes that came after it.
class SendBuffer {
public:
    // Only a peer that keeps asking without ever reading gets this far: queued trunks wait their turn
    // elsewhere, and forced ones are few and small.
    static constexpr size_t kLimit = 1024 * 1024;

    bool empty() const { return copied_.empty() && range_.empty(); }
    size_t capacity() const { return copied_.capacity(); }

    // Makes room for `count` more bytes. False without memory, and beyond the limit.
    [[nodiscard]] bool reserve(size_t count);
    // Keeps the pieces but for their first `skip` bytes. There must be room for them.
    void append(std::span<const Piece> pieces, size_t skip);

    // One gather send. 1 when nothing is left, 0 when bytes remain, or the socket's error.
    int flush(vyx_socket_t* socket);

private:
    void consume(size_t count);

    Buffer copied_;
    size_t head_size_ = 0;  // how much of copied_ comes before the range
    Ref<uint8_t> block_;
    ByteView range_;
};

// Sends the pieces that are not empty, at most kMaxPieces, in one call. The bytes taken, or -1.
constexpr size_t kMaxPieces = 4;
int send_pieces(vyx_socket_t* socket, std::span<const Piece> pieces);

}  // namespace vyx
