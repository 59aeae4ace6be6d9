#include "client/services/services.h"

#include "client/services/chat.h"
#include "client/services/cmd.h"
#include "client/services/down.h"
#include "client/services/live.h"
#include "client/services/vod.h"

namespace vyx {

void vyx_services_reset() noexcept {
    live_client().release();
    vod_client().release();
    vod2_client().release();
    down_client().release();
    chat_client().release();
    cmd_client().release();
}

}  // namespace vyx
