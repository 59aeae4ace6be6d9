// Command messages: the notifies, requests and responses that travel as service 0, on any stream.
#pragma once

#include <cstdint>

#include "kernel/buffer.h"
#include "wire/message.h"

namespace vyx {

// On the system stream.
constexpr uint32_t kCmdConnect = 1;
constexpr uint32_t kCmdDisconnect = 2;
constexpr uint32_t kCmdNatTraversal = 5;
constexpr uint32_t kCmdP2pConnect = 6;
constexpr uint32_t kCmdGetPubKey = 7;
// On the stream that they concern.
constexpr uint32_t kCmdOpenStream = 3;
constexpr uint32_t kCmdCloseStream = 4;
// From here on the numbers are the services'.
constexpr uint32_t kFirstUserCommand = 256;

// The three kinds in one shape. It borrows what it points to.
struct Command {
    enum class Kind { kUnknown, kNotify, kRequest, kResponse };

    Kind kind = Kind::kUnknown;
    uint32_t number = 0;
    ByteView data;  // data, parameter or result; with a null pointer the field is left out
    uint32_t req_id = 0;
    int ec = 0;
    const char* em = "";

    static Command notify(uint32_t number, ByteView data);
    static Command request(uint32_t number, ByteView param, uint32_t req_id = 0);
    static Command response(uint32_t number, ByteView result, int ec = 0, uint32_t req_id = 0);

    bool is_user() const { return number >= kFirstUserCommand; }
};

// [BE32 length][VyxVyxtpCmdMsg]. False without memory.
[[nodiscard]] bool pack_command(const Command& command, Buffer& out);

Command command_of(const VyxVyxtpCmdMsg& message);

// Reads [BE32 length][message]. Null when that is cut short or malformed.
template <class M>
Unpacked<M> read_prefixed(ByteReader& in) {
    const auto bytes = in.length_prefixed();
    return bytes ? unpack<M>(*bytes) : nullptr;
}

}  // namespace vyx
