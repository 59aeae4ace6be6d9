// The three ways the reliable-UDP library reaches the rest of the kit: its clock, its log sink and the
// receiver of datagrams that are not its own. Each is null until the socket driver or the core installs
// it, and may be swapped while the library's threads read it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/address.h"
#include "platform/compiler.h"
#include "platform/socket.h"

namespace VYX_UDT {

// Microseconds on the kit's shared clock.
using udt_clock_hook_t = uint64_t (*)();

// One formatted line of the library's log.
using udt_log_hook_t = void (*)(const char* text, int length);

// A datagram that came in on one of the library's UDP ports in another format: the port's system socket
// (for an answer), the datagram, its length, its sender and the address length of the port's family.
using udt_custom_data_hook_t = void (*)(vyx::SocketHandle socket, const uint8_t* data, int length,
                                        const vyx::vyx_sock_addr_t& from, int address_length);

// For tests: the initial sequence number of each later connect, so that a test can start a connection
// just below the wrap. Null draws one at random, as every connection of the kit does.
using udt_isn_hook_t = int32_t (*)();

extern std::atomic<udt_clock_hook_t> udt_clock_hook;
extern std::atomic<udt_isn_hook_t> udt_isn_hook;
extern std::atomic<udt_log_hook_t> udt_log_hook;
extern std::atomic<udt_custom_data_hook_t> udt_custom_data_hook;

}  // namespace VYX_UDT

namespace VYX_UDT {

// Formats one line into a buffer of `size` bytes (cut there) and hands it to udt_log_hook; nothing when
// no hook is installed. Lines print the library version as "v%d.%03d" with 100 and 5.
void udt_log(int size, const char* format, ...) VYX_PRINTF_FORMAT(2, 3);

}  // namespace VYX_UDT
