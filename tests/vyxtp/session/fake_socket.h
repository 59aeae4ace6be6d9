// A socket in memory, for what a real one cannot be told to do: take or give only so many bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "net/socket.h"
#include "support/support.h"

namespace vyx::test {

// It stands in the reliable-UDP driver's place.
struct FakeSocket : vyx_socket_t {
    FakeSocket() : vyx_socket_t{kDriverUdt} {
        g_socket_ops[kDriverUdt].recv = recv;
        g_socket_ops[kDriverUdt].send2 = send2;
    }

    void feed(ByteView bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    bool has_input() const { return read_at < input.size(); }
    Bytes take_output() { return std::exchange(output, {}); }

    Bytes input;
    size_t read_at = 0;
    size_t read_limit = SIZE_MAX;  // of one call
    Bytes output;
    size_t room = SIZE_MAX;  // how much more it takes
    bool broken = false;

private:
    static int recv(vyx_socket_t* socket, ByteSpan buffer, int, int) {
        auto& self = *static_cast<FakeSocket*>(socket);
        if (self.broken) return -1;
        const size_t count = std::min({buffer.size(), self.read_limit, self.input.size() - self.read_at});
        std::copy_n(self.input.data() + self.read_at, count, buffer.begin());
        self.read_at += count;
        return static_cast<int>(count);
    }

    static int send2(vyx_socket_t* socket, std::span<const vyx_socket_iov_t> pieces) {
        auto& self = *static_cast<FakeSocket*>(socket);
        if (self.broken) return -1;
        const size_t before = self.output.size();
        for (ByteView piece : pieces) {
            const ByteView taken = piece.first(std::min(piece.size(), self.room));
            self.output.insert(self.output.end(), taken.begin(), taken.end());
            self.room -= taken.size();
        }
        return static_cast<int>(self.output.size() - before);
    }
};

}  // namespace vyx::test
