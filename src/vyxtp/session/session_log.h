// Log lines of a session. `source` is whatever knows the session's kind.
#pragma once

#include "kernel/bytes.h"
#include "kernel/log.h"

#define VYXTP_DEBUG(source, ...) VYX_LOG((source).kind, VYXC_LOG_DEBUG, __VA_ARGS__)
#define VYXTP_INFO(source, ...) VYX_LOG((source).kind, VYXC_LOG_INFO, __VA_ARGS__)
#define VYXTP_WARNING(source, ...) VYX_LOG((source).kind, VYXC_LOG_WARNING, __VA_ARGS__)
#define VYXTP_ERROR(source, ...) VYX_LOG((source).kind, VYXC_LOG_ERROR, __VA_ARGS__)

// Logs an error and has the value `code`.
#define VYXTP_FAIL(source, code, ...) (VYXTP_ERROR(source, __VA_ARGS__), (code))

namespace vyx {

// For a %d.
inline int length_of(ByteView bytes) {
    return static_cast<int>(bytes.size());
}

}  // namespace vyx
