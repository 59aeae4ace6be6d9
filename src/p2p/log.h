// The library's log: one hook for the whole process, which its user installs. Every line starts with
// "[P2P v%s]" filled with the version.
#pragma once

#include "platform/compiler.h"

namespace vyx {

inline constexpr char kP2pVersion[] = "1.0004";

// One line, without a newline. Called on the library's worker and on the threads that call into it,
// with a session's lock held: it must not call back into the library.
using p2p_log_proc_t = void (*)(const char* text, int length);

// Null turns the log off. May be swapped at any time.
void p2p_set_log_proc(p2p_log_proc_t proc);

// Formats into a line of at most 511 bytes and hands it to the hook, if there is one. The format's first
// argument is the version, which the macro below supplies.
void p2p_log(const char* format, ...) VYX_PRINTF_FORMAT(1, 2);

}  // namespace vyx

#define P2P_LOG(format, ...) ::vyx::p2p_log(format, ::vyx::kP2pVersion __VA_OPT__(, ) __VA_ARGS__)
