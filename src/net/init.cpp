// Starting the network layer.
#include "kernel/thread.h"
#include "net/resolver.h"
#include "net/socket.h"
#include "net/sys_driver.h"
#include "net/udt_driver.h"

namespace vyx {
namespace {

// Reliable UDP takes this as "use BBR". The system's driver ignores it.
constexpr int kStartupFlag = 1;

// Each user that started the layer holds a reference: the kit's core, and in a test or the simulator
// also the other end, which shares the process's one reliable-UDP library with it.
struct NetLayer {
    vyx_mutex_t mutex;
    int references = 0;
};

int start_drivers() {
    vyx_sys_fill_socket_ops(g_socket_ops[kDriverSys]);
    // A driver that a test has put in its place stays.
    if (!g_socket_ops[kDriverUdt].startup) vyx_udt_fill_socket_ops(g_socket_ops[kDriverUdt]);
    for (const auto& driver : g_socket_ops) {
        const int result = driver.startup ? driver.startup(kStartupFlag) : 0;
        if (result != 0) return result;
    }
    return 0;
}

void stop_drivers() {
    for (const auto& driver : g_socket_ops) {
        if (driver.cleanup) driver.cleanup();
    }
}

}  // namespace

int vyx_net_init() {
    auto& net = immortal<NetLayer>();
    Lock lock(net.mutex);
    if (net.references > 0) {
        ++net.references;
        return 0;
    }
    int result = start_drivers();
    if (result == 0) result = vyx_resol_init();
    if (result != 0) {
        vyx_resol_release();
        stop_drivers();
        return result;
    }
    net.references = 1;
    return 0;
}

void vyx_net_release() {
    auto& net = immortal<NetLayer>();
    Lock lock(net.mutex);
    if (net.references == 0 || --net.references > 0) return;
    vyx_resol_release();
    stop_drivers();
}

void vyx_net_stop() {
    auto& net = immortal<NetLayer>();
    Lock lock(net.mutex);
    if (net.references == 0) return;
    net.references = 0;
    vyx_resol_release();
    stop_drivers();
}

}  // namespace vyx
