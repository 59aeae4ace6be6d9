#include "client/worker/kvr_table.h"

#include "client/worker/client_worker.h"
#include "kernel/error.h"
#include "kernel/owned.h"
#include "kernel/thread.h"

// The build names up to five directory servers of its own, as a list of quoted texts.
#ifndef VYX_DEFAULT_KVR_HOSTS
#define VYX_DEFAULT_KVR_HOSTS
#endif

namespace vyx {
namespace {

constexpr std::array<const char*, kClientKvrCount - 1> kBuiltInHosts = {VYX_DEFAULT_KVR_HOSTS};

struct ClientKvr {
    ClientKvr() {
        for (vyx_server_entry_t& entry : table) entry.port = kDefaultKvrPort;
        for (size_t i = 0; i < kBuiltInHosts.size(); ++i) {
            if (kBuiltInHosts[i]) copy_text(table[i + 1].host, kBuiltInHosts[i]);
        }
    }

    vyx_mutex_t mutex;
    KvrTable table{};
};

ClientKvr& client_kvr() {
    return immortal<ClientKvr>();
}

}  // namespace

KvrTable vyx_client_kvr_table() {
    ClientKvr& kvr = client_kvr();
    Lock lock(kvr.mutex);
    return kvr.table;
}

void vyx_client_kvr_set_first_host(std::string_view host) {
    ClientKvr& kvr = client_kvr();
    Lock lock(kvr.mutex);
    copy_text(kvr.table[0].host, host);
}

int _vyxc_set_client_kvr(const char* const* hosts, int count, uint32_t port) {
    ClientKvr& kvr = client_kvr();
    Lock lock(kvr.mutex);
    kvr.table = {};
    if (!hosts) return VYXC_ERR_INVALID_PARAM;
    for (int i = 0; i < count && i < kClientKvrCount; ++i) {
        if (!hosts[i]) return VYXC_ERR_INVALID_PARAM;
        copy_text(kvr.table[i].host, hosts[i]);
        kvr.table[i].port = port > 0 ? port : kDefaultKvrPort;
    }
    return 0;
}

}  // namespace vyx
