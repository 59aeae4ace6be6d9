// The texts of error codes. The codes themselves are in the public header.
#pragma once

#include "vyx_client.h"

namespace vyx {

// The text of one of our codes or of a system code; never null. A system text stays valid until the
// calling thread's next call.
const char* vyx_error_msg(int code);

// As events and responses carry it: empty for success.
inline const char* result_text(int code) {
    return code == 0 ? "" : vyx_error_msg(code);
}

}  // namespace vyx
