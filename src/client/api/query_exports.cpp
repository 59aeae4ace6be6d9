// Device records and online status from the cloud. Both queries block the calling thread.
#include "client/api/guarded.h"
#include "client/query/query.h"
#include "pub/settings.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx {
namespace {

// The out record holds nothing after any error, the kit's absence included, so freeing it is safe. The
// query's own check of its arguments comes before the kit's.
template <class Result, class Query>
int query_devices(int count, const char** eids, Result* out, Query query) {
    if (out) *out = {};
    if (count >= 1 && eids && out && !vyx_adk_ctx_ready()) return VYXC_ERR_NOT_READY;
    return query(count, eids, out);
}

}  // namespace
}  // namespace vyx

using namespace vyx;

int VYXC_CALL vyxc_get_dev_info(int count, const char** eids, vyxc_dev_info_list_t* out) {
    return guarded([&] {
        VYX_INFO("vyxc_get_dev_info(%d,%p,%p)", count, static_cast<void*>(eids), static_cast<void*>(out));
        return query_devices(count, eids, out, _vyxc_get_dev_info);
    });
}

void VYXC_CALL vyxc_free_dev_info(vyxc_dev_info_list_t* list) {
    guarded([&] {
        VYX_INFO("vyxc_free_dev_info(%p)", static_cast<void*>(list));
        _vyxc_free_dev_info(list);
    });
}

int VYXC_CALL vyxc_get_dev_online_status(int count, const char** eids, vyxc_dev_online_status_t* out) {
    return guarded([&] {
        VYX_INFO("vyxc_get_dev_online_status(%d,%p,%p)", count, static_cast<void*>(eids),
                 static_cast<void*>(out));
        const auto query = g_udp_blocked ? _vyxc_get_dev_online_status_tcp : _vyxc_get_dev_online_status_udp;
        return query_devices(count, eids, out, query);
    });
}

void VYXC_CALL vyxc_free_dev_online_status(vyxc_dev_online_status_t* result) {
    guarded([&] {
        VYX_INFO("vyxc_free_dev_online_status(%p)", static_cast<void*>(result));
        _vyxc_free_dev_online_status(result);
    });
}
