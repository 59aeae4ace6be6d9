// The records of vyx_client.h as a 32-bit Windows application compiles them. Applications built with
// other compilers share these records with the DLL, so a change to any size or offset breaks them all.
// Compiled into the 32-bit DLL only.
#include <cstddef>
#include <type_traits>

#include "vyx_client.h"

#if !defined(_WIN32) || defined(_WIN64)
#error "this file pins the layout of 32-bit Windows"
#endif

namespace {

template <class Record>
constexpr bool has_layout(size_t size, size_t alignment) {
    return sizeof(Record) == size && alignof(Record) == alignment;
}

static_assert(sizeof(void*) == 4 && sizeof(int) == 4 && sizeof(long) == 4);

static_assert(has_layout<vyxc_dev_info_t>(28, 4));
static_assert(offsetof(vyxc_dev_info_t, eid) == 0);
static_assert(offsetof(vyxc_dev_info_t, name) == 4);
static_assert(offsetof(vyxc_dev_info_t, dev_type) == 8);
static_assert(offsetof(vyxc_dev_info_t, dev_sub_type) == 12);
static_assert(offsetof(vyxc_dev_info_t, channel_num) == 16);
static_assert(offsetof(vyxc_dev_info_t, sub_stream_num) == 20);
static_assert(offsetof(vyxc_dev_info_t, property) == 24);

static_assert(has_layout<vyxc_client_info_t>(40, 4));
static_assert(offsetof(vyxc_client_info_t, app_type) == 0);
static_assert(offsetof(vyxc_client_info_t, app_dev_id) == 4);
static_assert(offsetof(vyxc_client_info_t, username) == 8);
static_assert(offsetof(vyxc_client_info_t, app_name) == 12);
static_assert(offsetof(vyxc_client_info_t, app_version) == 16);
static_assert(offsetof(vyxc_client_info_t, app_model) == 20);
static_assert(offsetof(vyxc_client_info_t, os_platform) == 24);
static_assert(offsetof(vyxc_client_info_t, os_version) == 28);
static_assert(offsetof(vyxc_client_info_t, net_type) == 32);
static_assert(offsetof(vyxc_client_info_t, isp_name) == 36);

static_assert(has_layout<vyxc_eid_info_t>(16, 4));
static_assert(offsetof(vyxc_eid_info_t, field_a) == 0);
static_assert(offsetof(vyxc_eid_info_t, region_code) == 4);
static_assert(offsetof(vyxc_eid_info_t, serial) == 8);
static_assert(offsetof(vyxc_eid_info_t, check_value) == 12);

// Functions and callbacks are cdecl, which on this system decorates no exported name.
static_assert(std::is_same_v<decltype(&vyxc_verify_eid), int(__cdecl*)(const char*)>);
static_assert(std::is_same_v<decltype(&vyxc_default_encrypt_proc), vyxc_crypt_proc_t>);

}  // namespace
