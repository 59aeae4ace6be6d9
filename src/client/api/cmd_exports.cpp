// The command module: notifications, remote calls and the records that these return.

#include "client/api/guarded.h"
#include "client/services/cmd.h"
#include "client/services/cmd_records.h"

using namespace vyx;

int VYXC_CALL vyxc_cmd_init_module(vyxc_cmd_proc_t cmd_proc) {
    return guarded([&] {
        VYX_INFO("vyxc_cmd_init_module(%p)", reinterpret_cast<void*>(cmd_proc));
        return cmd_client().init(cmd_proc);
    });
}

void VYXC_CALL vyxc_cmd_release_module() {
    guarded([&] {
        VYX_INFO("vyxc_cmd_release_module()");
        cmd_client().release();
    });
}

// Notifications may come many times a second: neither has an entry line.
int VYXC_CALL vyxc_cmd_send_notify(int conn, int command, const void* data, int len) {
    return guarded([&] {
        return cmd_client().send_notify(conn, command, data, len,
                                        "send cmd notify failed, ret=%d, conn=%d, command=%d, data_len=%d");
    });
}

int VYXC_CALL vyxc_cmd_send_notify2(int conn, int command, const void* data, int len, int /*owned*/) {
    return guarded([&]() -> int {
        if (len < 1) {
            VYX_ERROR("vyxc_cmd_send_notify2, upper layer param len warning, conn=%d, command=%d, len=%d",
                      conn, command, len);
            return VYXC_ERR_INVALID_PARAM;
        }
        if (!data) {
            VYX_ERROR(
                "vyxc_cmd_send_notify2, upper layer param data ptr is NULL, conn=%d, command=%d, len=%d",
                conn, command, len);
            return VYXC_ERR_INVALID_PARAM;
        }
        return cmd_client().send_notify(conn, command, data, len,
                                        "send cmd notify failed 2, ret=%d, conn=%d, command=%d, data_len=%d");
    });
}

int VYXC_CALL vyxc_cmd_get_dev_info(int conn, vyxc_dev_info_t* out) {
    return guarded([&] {
        VYX_INFO("vyxc_cmd_get_dev_info(%d,%p)", conn, static_cast<void*>(out));
        return out ? cmd_client().get_dev_info(conn, *out) : VYXC_ERR_INVALID_PARAM;
    });
}

void VYXC_CALL vyxc_cmd_free_dev_info(vyxc_dev_info_t* info) {
    guarded([&] {
        VYX_INFO("vyxc_cmd_free_dev_info(%p)", static_cast<void*>(info));
        free_dev_info(info);
    });
}

int VYXC_CALL vyxc_cmd_get_rec_file_list(int conn, const vyxc_rec_file_query_t* query,
                                         vyxc_rec_file_list_t* out) {
    return guarded([&] {
        VYX_INFO("vyxc_cmd_get_rec_file_list(%d,%p,%p)", conn, static_cast<const void*>(query),
                 static_cast<void*>(out));
        return query && out ? cmd_client().get_rec_file_list(conn, *query, *out) : VYXC_ERR_INVALID_PARAM;
    });
}

void VYXC_CALL vyxc_cmd_free_rec_file_list_result(vyxc_rec_file_list_t* result) {
    guarded([&] {
        VYX_INFO("vyxc_cmd_free_rec_file_list_result(%p)", static_cast<void*>(result));
        free_rec_file_list(result);
    });
}

int VYXC_CALL vyxc_cmd_get_rec_file_date_list(int conn, const vyxc_rec_file_query_t* query,
                                              vyxc_rec_file_date_list_t* out) {
    return guarded([&] {
        VYX_INFO("vyxc_cmd_get_rec_file_date_list(%d,%p,%p)", conn, static_cast<const void*>(query),
                 static_cast<void*>(out));
        return query && out ? cmd_client().get_rec_file_date_list(conn, *query, *out)
                            : VYXC_ERR_INVALID_PARAM;
    });
}

void VYXC_CALL vyxc_cmd_free_rec_file_date_list_result(vyxc_rec_file_date_list_t* result) {
    guarded([&] {
        VYX_INFO("vyxc_cmd_free_rec_file_date_list_result(%p)", static_cast<void*>(result));
        free_rec_file_date_list(result);
    });
}

int VYXC_CALL vyxc_cmd_remote_config(int conn, int command, int timeout_units,
                                     const vyxc_remote_config_data_t* in, vyxc_remote_config_data_t* out) {
    return guarded([&] {
        VYX_INFO("vyxc_cmd_remote_config(%d,%d,%d,%p,%p)", conn, command, timeout_units,
                 static_cast<const void*>(in), static_cast<void*>(out));
        return in && out ? cmd_client().remote_config(conn, command, timeout_units, *in, *out)
                         : VYXC_ERR_INVALID_PARAM;
    });
}

void VYXC_CALL vyxc_cmd_free_remote_config_result(vyxc_remote_config_data_t* result) {
    guarded([&] {
        VYX_INFO("vyxc_cmd_free_remote_config_result(%p)", static_cast<void*>(result));
        free_remote_config_data(result);
    });
}
